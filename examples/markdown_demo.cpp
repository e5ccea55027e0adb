// Renders Markdown to the terminal: `markdown_demo [width] [file]` (default: 80 columns,
// standard input).
#include "markdown/markdown.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

int main(int argc, char** argv) {
  const int width = argc > 1 ? std::atoi(argv[1]) : 80;
  std::stringstream text;
  if (argc > 2) {
    // Binary mode hands the file's bytes to the renderer without line-ending translation.
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot open %s\n", argv[2]);
      return 1;
    }
    // Copying the stream buffer reads the whole input into text before anything is rendered.
    text << in.rdbuf();
  } else {
    text << std::cin.rdbuf();
  }
  auto renderer = markdown::markdownRenderer(width);
  // Creating the renderer and rendering can each fail; either error goes to standard error with
  // exit status 1.
  if (!renderer) {
    std::fprintf(stderr, "%s\n", renderer.error().message.c_str());
    return 1;
  }
  auto out = renderer->render(text.str());
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message.c_str());
    return 1;
  }
  std::fputs(out->c_str(), stdout);
  return 0;
}
