# SPDX-License-Identifier: Apache-2.0
# Installation and the packages: the binary, the manual page, the shell
# completions and the licence, each where its reader looks for it.
#
#   cmake --install build/release --strip              # under /usr/local
#   cmake --install build/release --strip --prefix /usr
#   cpack --config build/release/CPackConfig.cmake     # .deb and .rpm
#
# The files are grouped in components, since the packages differ in where
# the licence and the zsh completion go:
#   dravelin  the binary, the manual page, the bash and fish completions
#   zsh       the zsh completion, in a folder chosen by the prefix
#   doc       the licence, in the documentation folder
#   deb, rpm  what only that package holds (left out of plain installs)
# A plain install takes dravelin, zsh and doc; cmake/CPackProjectConfig.cmake
# picks the components of each package.

include(GNUInstallDirs)

set(DRAVELIN_INSTALL_COMPONENT dravelin)

install(TARGETS dravelin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT ${DRAVELIN_INSTALL_COMPONENT})

# The manual page gets the project's version and, in its title line, the
# date of the sources (cmake/Reproducible.cmake); it is installed gzipped, as
# Debian wants it; gzip -n leaves out the time stamp so that builds agree.
find_program(DRAVELIN_GZIP gzip REQUIRED)
dravelin_source_date(dravelin_page_date "%Y-%m-%d")
file(READ ${PROJECT_SOURCE_DIR}/docs/dravelin.1 dravelin_page)
string(REGEX REPLACE "(^|\n)(\\.TH [^ ]+ [^ ]+ )[0-9]+-[0-9]+-[0-9]+ " "\\1\\2${dravelin_page_date} "
       dravelin_page "${dravelin_page}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/dravelin.1)
# Written only when it changes, so that an unchanged page is not rebuilt.
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/docs/dravelin.1 CONTENT "${dravelin_page}" @ONLY)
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
" COMPONENT zsh)

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)

# Debian: the copyright file in its machine-readable form, which points at
# the system's copy of the licence, and the changelog, which names the
# package's maintainer and so is written when packaging.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
              ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT deb EXCLUDE_FROM_ALL)

# Fedora and openSUSE: the licence in the licences folder, and the zsh
# completion in site-functions, which their zsh searches.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION ${CMAKE_INSTALL_DATADIR}/licenses/${PROJECT_NAME} COMPONENT rpm EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_SOURCE_DIR}/completions/_dravelin
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions COMPONENT rpm EXCLUDE_FROM_ALL)

# The packages, which cpack installs under /usr: dravelin_<version>_<arch>.deb
# and dravelin-<version>-1.<arch>.rpm.
# cpack makes the .deb; cpack -G RPM the .rpm.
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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Whoever makes the package is its maintainer, named at configure time or
# with cpack -D CPACK_DRAVELIN_MAINTAINER=...; cpack refuses to package
# without one rather than make one up.
set(DRAVELIN_PACKAGE_MAINTAINER "" CACHE STRING
    "Maintainer named in the packages, as \"Name <address>\" (required by cpack)")
set(CPACK_DRAVELIN_MAINTAINER "${DRAVELIN_PACKAGE_MAINTAINER}")
set(CPACK_DRAVELIN_BINARY_DIR "${PROJECT_BINARY_DIR}")
set(CPACK_DRAVELIN_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_DRAVELIN_GZIP "${DRAVELIN_GZIP}")
# The date of the sources, which cpack hands on to rpmbuild and uses itself
# for the times in the packages; see cmake/CPackProjectConfig.cmake.
set(CPACK_DRAVELIN_SOURCE_DATE_EPOCH "${DRAVELIN_SOURCE_DATE_EPOCH}")
# rpm writes the name of the machine into the package; this one instead.
set(DRAVELIN_RPM_BUILDHOST reproducible CACHE STRING
    "Build host that the RPM package names, in place of the machine's name")
set(CPACK_DRAVELIN_RPM_BUILDHOST "${DRAVELIN_RPM_BUILDHOST}")
# Folders in the packages get these modes whatever the umask: cpack creates
# them under the umask, and cmake/CPackPreBuild.cmake sets them right.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/CPackPreBuild.cmake")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/CPackProjectConfig.cmake")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The package's dependencies are the libraries the binary links, as
# dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# A cross build's packages are of the target's architecture, and its
# libraries, which the Debian package depends on, are in the target's tree.
if(CMAKE_CROSSCOMPILING)
  set(dravelin_debian_architectures aarch64 arm64 x86_64 amd64 armv7l armhf)
  list(FIND dravelin_debian_architectures "${CMAKE_SYSTEM_PROCESSOR}" dravelin_index)
  if(dravelin_index LESS 0)
    message(FATAL_ERROR "No Debian architecture is known for ${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  math(EXPR dravelin_index "${dravelin_index} + 1")
  list(GET dravelin_debian_architectures ${dravelin_index} CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE "${CMAKE_SYSTEM_PROCESSOR}")
  set(CPACK_DRAVELIN_TARGET_LIBRARY_DIRS "")
  foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
    list(APPEND CPACK_DRAVELIN_TARGET_LIBRARY_DIRS "${root}/lib")
  endforeach()
  set(CPACK_DRAVELIN_INSTALLED_BINARY "${PROJECT_BINARY_DIR}/dravelin")
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
# RPM's summary is a capitalised phrase.
set(CPACK_RPM_PACKAGE_SUMMARY "List the targets of a Tavrin platform SDK and sign RPM packages")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_GROUP "Development/Tools")
# Owners, and the modes of folders, come from here, not from the build
# tree; the installation gives the files their modes.
set(CPACK_RPM_DEFAULT_USER root)
set(CPACK_RPM_DEFAULT_GROUP root)
set(CPACK_RPM_DEFAULT_DIR_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
# The manual page and the completions are found only under /usr.
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/dravelin/LICENSE")
# The folders that the system's own packages own (filesystem, man-db, the
# shells); the package owns only its licence folder.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/licenses
    /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/fish /usr/share/fish/vendor_completions.d
    /usr/share/zsh /usr/share/zsh/site-functions)

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git$" "/\\\\.git/" "/build/")
include(CPack)

if(DRAVELIN_TESTS)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/packaging ${PROJECT_BINARY_DIR}/tests/packaging)
endif()
