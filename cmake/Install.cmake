# Installation and the Debian package: the binary, the manual page and the
# shell completions, each where its reader looks for it.
#
#   cmake --install build/default                  # under /usr/local
#   cmake --install build/default --prefix /usr    # where the package puts it
#   cpack --config build/default/CPackConfig.cmake # dravelin_<version>_<arch>.deb

include(GNUInstallDirs)

# Everything the tool installs belongs to this component, and the package
# holds this component only.
set(DRAVELIN_INSTALL_COMPONENT dravelin)

install(TARGETS dravelin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT ${DRAVELIN_INSTALL_COMPONENT})

# The manual page gets the project's version and is installed gzipped, as
# Debian wants it; gzip -n leaves out the time stamp so that builds agree.
find_program(DRAVELIN_GZIP gzip REQUIRED)
configure_file(${PROJECT_SOURCE_DIR}/docs/dravelin.1 ${PROJECT_BINARY_DIR}/docs/dravelin.1 @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/docs/dravelin.1.gz
  COMMAND ${DRAVELIN_GZIP} -9 -n -c -f ${PROJECT_BINARY_DIR}/docs/dravelin.1
          > ${PROJECT_BINARY_DIR}/docs/dravelin.1.gz
  DEPENDS ${PROJECT_BINARY_DIR}/docs/dravelin.1
  COMMENT "Compressing the manual page")
add_custom_target(dravelin_man ALL DEPENDS ${PROJECT_BINARY_DIR}/docs/dravelin.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/docs/dravelin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT ${DRAVELIN_INSTALL_COMPONENT})

# bash-completion and fish look for a command's completion by its name in
# these folders under every folder of XDG_DATA_DIRS (/usr/local/share and
# /usr/share by default for bash, /usr/share for fish).
install(FILES ${PROJECT_SOURCE_DIR}/completions/dravelin.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME dravelin
        COMPONENT ${DRAVELIN_INSTALL_COMPONENT})
install(FILES ${PROJECT_SOURCE_DIR}/completions/dravelin.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d
        COMPONENT ${DRAVELIN_INSTALL_COMPONENT})

# zsh reads completion functions from the folders of its fpath. Its default
# folder for local additions is share/zsh/site-functions under its prefix;
# Debian's zsh has /usr/local/share/zsh/site-functions there but not
# /usr/share/zsh/site-functions, and reads the functions of installed
# packages from /usr/share/zsh/vendor-completions. So an installation under
# /usr, the package's included, uses vendor-completions, any other the
# site-functions folder, unless DRAVELIN_ZSH_COMPLETION_DIR names one. The
# choice is made when installing, since cpack installs under its own prefix.
set(DRAVELIN_ZSH_COMPLETION_DIR "" CACHE STRING
    "Folder for the zsh completion, relative to the prefix (empty: chosen by the prefix)")
install(CODE "
  set(dravelin_zsh_dir \"${DRAVELIN_ZSH_COMPLETION_DIR}\")
  if(NOT dravelin_zsh_dir)
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      set(dravelin_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions\")
    else()
      set(dravelin_zsh_dir \"${CMAKE_INSTALL_DATADIR}/zsh/site-functions\")
    endif()
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${dravelin_zsh_dir}\" TYPE FILE
       FILES \"${PROJECT_SOURCE_DIR}/completions/_dravelin\")
" COMPONENT ${DRAVELIN_INSTALL_COMPONENT})

# The Debian package, which cpack installs under /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dravelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "dravelin developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "list the targets of a Tavrin platform SDK and sign RPM packages")
set(CPACK_PACKAGE_DESCRIPTION
    "dravelin drives a locally installed Tavrin platform SDK from the command line.
It lists the SDK's build targets, all of them or the newest target of one
CPU platform, as lines or as a JSON document, and signs RPM packages in place
through the SDK's signing program. It is meant for developers at a terminal
and for IDEs and scripts that read its output and exit status.")
set(CPACK_INSTALL_CMAKE_PROJECTS
    "${PROJECT_BINARY_DIR};${PROJECT_NAME};${DRAVELIN_INSTALL_COMPONENT};/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "dravelin developers <dravelin@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package's dependencies are the libraries the binary links, as
# dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git$" "/\\\\.git/" "/build/")
include(CPack)

if(DRAVELIN_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${PROJECT_BINARY_DIR}/tests/packaging)
endif()
