# SPDX-License-Identifier: Apache-2.0
#
# Read by cpack before it makes each package (CPACK_PROJECT_CONFIG_FILE):
# checks the maintainer, writes the changelogs that name them, and picks
# the components that the package holds (see cmake/Install.cmake).

if(NOT CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
  return()
endif()

# A package names a maintainer that someone can write to: "Name <address>",
# with a host that mail can reach, which lintian checks too.
set(maintainer "${CPACK_DRAVELIN_MAINTAINER}")
set(maintainer_help
    "configure with -DDRAVELIN_PACKAGE_MAINTAINER=\"Your Name <you@your.domain>\", "
    "or pass -D CPACK_DRAVELIN_MAINTAINER=\"Your Name <you@your.domain>\" to cpack")
if(maintainer STREQUAL "")
  message(FATAL_ERROR "A package needs a maintainer, the person or team who makes it: "
                      ${maintainer_help})
endif()
if(NOT maintainer MATCHES "^[^<>@]*[^<>@ ] <[^<>@ ]+@([^<>@ ]+)>$"
   OR NOT CMAKE_MATCH_1 MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$"
   OR CMAKE_MATCH_1 MATCHES "\\.(localhost|localdomain|local|invalid)$")
  message(FATAL_ERROR "The maintainer \"${maintainer}\" is not \"Name <address>\" with a "
                      "mail host on the internet: " ${maintainer_help})
endif()

# Every date in the package is the date of the sources that the build took
# (cmake/Reproducible.cmake): cpack's own archive times and rpmbuild's read
# SOURCE_DATE_EPOCH, and so does CMake's TIMESTAMP.
set(ENV{SOURCE_DATE_EPOCH} "${CPACK_DRAVELIN_SOURCE_DATE_EPOCH}")
set(days Sun Mon Tue Wed Thu Fri Sat)
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
string(TIMESTAMP day "%w" UTC)
string(TIMESTAMP month "%m" UTC)
list(GET days ${day} day)
math(EXPR month "${month} - 1")
list(GET months ${month} month)
string(TIMESTAMP source_date "${day}, %d ${month} %Y %H:%M:%S +0000" UTC)

# The Debian changelog, from the entries in packaging/debian/changelog.in;
# the entry dated @DATE@ is the one of these sources.
set(packaging_dir "${CPACK_DRAVELIN_BINARY_DIR}/packaging")
file(READ "${CPACK_DRAVELIN_SOURCE_DIR}/packaging/debian/changelog.in" entries)
string(REGEX REPLACE "(^|\n)#[^\n]*" "" entries "${entries}")
string(REGEX REPLACE "^\n+" "" entries "${entries}")
string(REPLACE "@MAINTAINER@" "${maintainer}" entries "${entries}")
string(REPLACE "@DATE@" "${source_date}" entries "${entries}")

if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
  file(WRITE "${packaging_dir}/changelog" "${entries}")
  # gzip -n: no name or time stamp, so that the package is reproducible.
  execute_process(COMMAND "${CPACK_DRAVELIN_GZIP}" -n -9 -c "${packaging_dir}/changelog"
                  OUTPUT_FILE "${packaging_dir}/changelog.gz" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of ${packaging_dir}/changelog failed: ${status}")
  endif()
  set(components dravelin zsh deb)
  # In a cross build cpack's own dpkg-shlibdeps run would not find the
  # target's libraries: this one looks in the target's tree, where the
  # cross toolchain's packages name the target's libc6 with its
  # architecture, which a package of that architecture leaves out.
  if(CPACK_DRAVELIN_TARGET_LIBRARY_DIRS)
    set(shlibdeps_dir "${packaging_dir}/shlibdeps")
    file(REMOVE_RECURSE "${shlibdeps_dir}")
    file(WRITE "${shlibdeps_dir}/debian/control" "")
    set(search_options "")
    foreach(dir IN LISTS CPACK_DRAVELIN_TARGET_LIBRARY_DIRS)
      list(APPEND search_options "-l${dir}")
    endforeach()
    execute_process(COMMAND dpkg-shlibdeps ${search_options} -O "${CPACK_DRAVELIN_INSTALLED_BINARY}"
                    WORKING_DIRECTORY "${shlibdeps_dir}" OUTPUT_VARIABLE depends
                    ERROR_VARIABLE shlibdeps_error RESULT_VARIABLE status
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0 OR NOT depends MATCHES "^shlibs:Depends=(.+)")
      message(FATAL_ERROR "dpkg-shlibdeps of ${CPACK_DRAVELIN_INSTALLED_BINARY} failed: "
                          "${shlibdeps_error}")
    endif()
    string(REGEX REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}( |,|$)" "\\1" depends
                         "${CMAKE_MATCH_1}")
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  endif()
else()
  # The same entries in RPM's form: "* <day> <month> <date> <year> <who> -
  # <version>-<release>", then the items.
  string(REPLACE ";" "\\;" entries "${entries}")
  string(REPLACE "\n" ";" lines "${entries}")
  set(rpm_changelog "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[a-z0-9.+-]+ \\(([^)]+)\\) ")
      set(version "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  \\* (.*)")
      string(APPEND items "- ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^    (.*)")
      string(APPEND items "  ${CMAKE_MATCH_1}\n")
    elseif(line MATCHES "^ -- (.+)  ([A-Z][a-z][a-z]), 0?([0-9]+) ([A-Z][a-z][a-z]) ([0-9]+) ")
      string(APPEND rpm_changelog "* ${CMAKE_MATCH_2} ${CMAKE_MATCH_4} ${CMAKE_MATCH_3} "
                    "${CMAKE_MATCH_5} ${CMAKE_MATCH_1} - ${version}-${CPACK_RPM_PACKAGE_RELEASE}\n"
                    "${items}\n")
      set(items "")
    elseif(NOT line STREQUAL "")
      message(FATAL_ERROR "packaging/debian/changelog.in: cannot read the line \"${line}\"")
    endif()
  endforeach()
  file(WRITE "${packaging_dir}/rpm-changelog" "${rpm_changelog}")
  set(CPACK_RPM_CHANGELOG_FILE "${packaging_dir}/rpm-changelog")
  # rpmbuild takes the build time from SOURCE_DATE_EPOCH, clamps the files'
  # times to it, and names the build host given at configure time.
  set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${maintainer}
%define _buildhost ${CPACK_DRAVELIN_RPM_BUILDHOST}
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1")
  set(components dravelin rpm)
endif()

set(CPACK_INSTALL_CMAKE_PROJECTS "")
foreach(component IN LISTS components)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS
       "${CPACK_DRAVELIN_BINARY_DIR}" dravelin ${component} /)
endforeach()
