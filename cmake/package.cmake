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

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tesmiro-assistant)
set(CPACK_PACKAGE_VERSION ${TA_VERSION})
set(CPACK_PACKAGE_CONTACT "Tesmiro Assistant developers <assistant-cli@tesmiro.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line client for the Tesmiro observability assistant")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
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
