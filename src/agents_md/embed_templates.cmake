# Writes the AGENTS.md templates into a C++ source file as raw string literals,
# so that the program carries them and nothing is read at run time.
# Usage: cmake -DOUTPUT=<file.cpp> -DTEMPLATES=<a.tmpl;b.tmpl> -P embed_templates.cmake
set(delimiter "TA_TMPL")
set(entries "")
foreach(path IN LISTS TEMPLATES)
  file(READ "${path}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${path} contains the raw string delimiter )${delimiter}\"")
  endif()
  get_filename_component(name "${path}" NAME)
  string(APPEND entries "    {\"${name}\", R\"${delimiter}(${text})${delimiter}\"},\n")
endforeach()
set(content "// Generated from src/agents_md/templates/*.tmpl by embed_templates.cmake; do not edit.
#include \"agents_md/embedded_templates.h\"

namespace agents_md {

std::span<const EmbeddedTemplate> embeddedTemplates() {
  static constexpr EmbeddedTemplate kTemplates[] = {
${entries}  };
  return kTemplates;
}

}  // namespace agents_md
")
# Rewrite only on change, so that an unchanged template rebuilds nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
