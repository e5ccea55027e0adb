# The Debian package (`make package`): CPack over the install rules of
# cmake/install.cmake, with the package's control data.

# The Debian packages of the libraries the program opens at run time: no
# linker records them, so dpkg-shlibdeps cannot find them. Read from the
# program's one list of them.
set(TA_RUNTIME_LIBRARIES ${CMAKE_SOURCE_DIR}/src/base/runtime_libraries.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TA_RUNTIME_LIBRARIES})
file(READ ${TA_RUNTIME_LIBRARIES} TA_RUNTIME_LIBRARIES_H)
string(REGEX MATCHALL "RuntimeLibrary k[A-Za-z0-9]+{\"[^\"]+\",[ \t\r\n]*\"[^\"]+\"" TA_RUNTIME_ENTRIES
       "${TA_RUNTIME_LIBRARIES_H}")
set(TA_RUNTIME_PACKAGES "")
foreach(entry IN LISTS TA_RUNTIME_ENTRIES)
  string(REGEX REPLACE ".*\",[ \t\r\n]*\"([^\"]+)\"$" "\\1" package "${entry}")
  list(APPEND TA_RUNTIME_PACKAGES "${package}")
endforeach()
if(NOT TA_RUNTIME_PACKAGES)
  message(FATAL_ERROR "no libraries found in ${TA_RUNTIME_LIBRARIES}: was its format changed?")
endif()
list(REMOVE_DUPLICATES TA_RUNTIME_PACKAGES)
list(JOIN TA_RUNTIME_PACKAGES ", " TA_RUNTIME_DEPENDS)

# Static-Built-Using: the Debian source packages whose code is linked into the
# program (the archives linked in whole, fmt compiled from its headers), each with the version dpkg has installed, so that the archive can
# rebuild the program when one of them changes.
set(TA_STATIC_FILES ${ta_yaml_cpp_ARCHIVE} ${ta_re2_ARCHIVE} ${ta_utf8proc_ARCHIVE} ${ta_cmark_gfm_ARCHIVE}
                    ${ta_cmark_gfm_extensions_ARCHIVE})
if(NOT TA_SANITIZE)
  get_target_property(TA_FMT_INCLUDE fmt::fmt INTERFACE_INCLUDE_DIRECTORIES)
  find_file(TA_FMT_SOURCE fmt/format-inl.h PATHS ${TA_FMT_INCLUDE} NO_DEFAULT_PATH REQUIRED)
  list(APPEND TA_STATIC_FILES ${TA_FMT_SOURCE})
endif()
find_program(TA_DPKG_QUERY dpkg-query)
set(TA_STATIC_SOURCES "")
if(TA_DPKG_QUERY)
  foreach(file IN LISTS TA_STATIC_FILES)
    file(REAL_PATH "${file}" real)
    execute_process(COMMAND ${TA_DPKG_QUERY} -S "${real}" OUTPUT_VARIABLE owner RESULT_VARIABLE failed
                    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(failed)
      message(FATAL_ERROR "no Debian package holds ${real}, which is linked into the program")
    endif()
    string(REGEX REPLACE ": .*" "" owner "${owner}")
    execute_process(COMMAND ${TA_DPKG_QUERY} -W "-f=\${source:Package} (= \${source:Version})" "${owner}"
                    OUTPUT_VARIABLE source OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND TA_STATIC_SOURCES "${source}")
  endforeach()
  list(REMOVE_DUPLICATES TA_STATIC_SOURCES)
  list(SORT TA_STATIC_SOURCES)
else()
  message(WARNING "dpkg-query not found: the package will not name the sources linked into the program")
endif()
list(JOIN TA_STATIC_SOURCES ", " TA_STATIC_BUILT_USING)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesmiro-assistant)
set(CPACK_PACKAGE_VERSION ${TA_VERSION})
set(CPACK_PACKAGE_CONTACT "Tesmiro Assistant developers <assistant-cli@tesmiro.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the Tesmiro observability assistant")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack has no setting for Static-Built-Using: the field rides on the line of the
# Section field.
if(TA_STATIC_BUILT_USING)
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils\nStatic-Built-Using: ${TA_STATIC_BUILT_USING}")
else()
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${TA_RUNTIME_DEPENDS}")
# CPack puts the summary above this as the synopsis line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tesmiro-assistant talks, from a terminal, to the AI assistant of a Tesmiro
observability server: an interactive full-screen chat, one-shot prompts for
scripts and coding agents, browser sign-in, and a tool tunnel that lets the
assistant read project files and run allowed commands on this machine, also
as a systemd user service.")
include(CPack)
