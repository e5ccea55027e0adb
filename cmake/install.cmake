# What `cmake --install` puts on a machine, and the Debian package with it
# (cmake/package.cmake): the program, its manual pages and shell completions
# (both written at build time from the command tree by tools/docgen), and the
# README, changelog and copyright under share/doc.

# The release date shown in the manual pages: that of the newest changelog
# entry, so a rebuild of the same release gives the same pages.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog TA_CHANGELOG_TRAILERS REGEX "^ -- ")
list(GET TA_CHANGELOG_TRAILERS 0 TA_CHANGELOG_TRAILER)
string(REGEX MATCH "([0-9]+) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9])" _ "${TA_CHANGELOG_TRAILER}")
set(TA_MONTHS Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND TA_MONTHS "${CMAKE_MATCH_2}" TA_MONTH)
math(EXPR TA_MONTH "${TA_MONTH} + 1")
if(TA_MONTH LESS 10)
  set(TA_MONTH "0${TA_MONTH}")
endif()
set(TA_DAY "${CMAKE_MATCH_1}")
if(TA_DAY LESS 10)
  set(TA_DAY "0${TA_DAY}")
endif()
set(TA_RELEASE_DATE "${CMAKE_MATCH_3}-${TA_MONTH}-${TA_DAY}")

# Manual pages and completion scripts, compressed as Debian ships them.
set(TA_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(TA_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completions)
set(TA_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
add_custom_command(
  OUTPUT ${TA_MAN_DIR}/.stamp ${TA_COMPLETION_DIR}/tesmiro-assistant ${TA_COMPLETION_DIR}/_tesmiro-assistant
         ${TA_COMPLETION_DIR}/tesmiro-assistant.fish
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${TA_MAN_DIR}
  COMMAND tesmiro-assistant-docgen ${TA_VERSION} ${TA_RELEASE_DATE} ${TA_MAN_DIR} ${TA_COMPLETION_DIR}
  COMMAND sh -c "for page in \"$0\"/*.1; do gzip -9 -n -c \"$page\" > \"$page.gz\" || exit 1; done" ${TA_MAN_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${TA_MAN_DIR}/.stamp
  DEPENDS tesmiro-assistant-docgen
  COMMENT "Writing the manual pages and completion scripts"
  VERBATIM)
add_custom_command(
  OUTPUT ${TA_DOC_DIR}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TA_DOC_DIR}
  COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/changelog ${TA_DOC_DIR}/changelog.gz
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${TA_MAN_DIR}/.stamp ${TA_DOC_DIR}/changelog.gz)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                WORLD_READ WORLD_EXECUTE)
install(DIRECTORY ${TA_MAN_DIR}/ DESTINATION share/man/man1 FILES_MATCHING PATTERN "*.1.gz")
install(FILES ${TA_COMPLETION_DIR}/tesmiro-assistant DESTINATION share/bash-completion/completions)
install(FILES ${TA_COMPLETION_DIR}/tesmiro-assistant.fish DESTINATION share/fish/vendor_completions.d)
# zsh looks in vendor-completions for the system's packages (/usr) and in
# site-functions for everything installed elsewhere.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(ta_zsh_dir share/zsh/vendor-completions)
  else()
    set(ta_zsh_dir share/zsh/site-functions)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${ta_zsh_dir}\" TYPE FILE
       FILES \"${TA_COMPLETION_DIR}/_tesmiro-assistant\")
")
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright ${TA_DOC_DIR}/changelog.gz
        DESTINATION share/doc/tesmiro-assistant)
