// The Markdown renderer, fed any text at a width from 1 to 160 (the first
// byte, which from 160 on also turns colours off): no line is wider than the
// width (a single wide character at width 1 takes 2 cells), and no control
// character but our own colour codes gets out.
#include "markdown/markdown.h"
#include "fuzz/fuzz_check.h"
#include "style/color.h"
#include "style/width.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(fuzz::text(data, size));
  const std::uint8_t first = in.byte();
  const int width = 1 + first % 160;
  style::setColorProfile(first >= 160 ? style::ColorProfile::noColor : style::ColorProfile::trueColor);
  const auto renderer = markdown::markdownRenderer(width);
  fuzz::check(renderer.has_value(), "no renderer");
  const auto out = renderer->render(in.rest());
  fuzz::check(out.has_value(), "render failed");
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    fuzz::check(nl != std::string_view::npos, "last line without a line feed");
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    const std::string plain = style::stripAnsi(line);
    fuzz::check(style::displayWidth(line) <= std::max(width, 2),
                fmt::format("line {} cells wide at width {}: {}", style::displayWidth(line), width, plain));
    for (char c : plain) {
      const auto b = static_cast<unsigned char>(c);
      fuzz::check(b >= 0x20 && b != 0x7F, fmt::format("control byte {:#04x} in: {}", b, plain));
    }
  }
  return 0;
}
