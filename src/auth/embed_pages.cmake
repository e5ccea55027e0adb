# Writes the sign-in page templates into a C++ source file as raw string
# literals, so that the program carries them and reads nothing at run time.
# Usage: cmake -DOUTPUT=<file.cpp> -DTEMPLATES=<a.html;b.html> -P embed_pages.cmake
set(delimiter "TA_PAGE")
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
set(content "// Generated from src/auth/templates/*.html by embed_pages.cmake; do not edit.
#include \"auth/pages.h\"

namespace auth {

std::string_view pageTemplate(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kPages[] = {
${entries}  };
  for (const auto& [file, text] : kPages) {
    if (file == name) return text;
  }
  return {};
}

}  // namespace auth
")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
