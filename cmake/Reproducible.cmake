# SPDX-License-Identifier: Apache-2.0
#
# Reproducible builds: the same sources give the same bytes, whatever the
# folders, the clock, the umask, the time zone, the locale or the user.
#
# The date of the sources, DRAVELIN_SOURCE_DATE_EPOCH (seconds since 1970,
# UTC), stands for every date that reaches what is shipped: the manual page,
# the changelogs, the times inside the packages and rpm's build time. It is
# taken, first found first:
#   1. from the environment's SOURCE_DATE_EPOCH, as distributions set it;
#   2. from packaging/source-date-epoch, into which `git archive` writes the
#      commit's date (see .gitattributes), in a source tarball;
#   3. from the last commit's date, in a git checkout.
# Without any of them the build is not reproducible: it uses the time of the
# configure run and says so.
#
# The source and build folders are mapped (-ffile-prefix-map) to
# /usr/src/dravelin-<version> and /usr/src/dravelin-<version>/build in the
# debug information and in __FILE__, so that no build's own folders are
# written into a binary. A debugger finds the sources with
#   set substitute-path /usr/src/dravelin-<version> <the source folder>

include(CheckCXXCompilerFlag)

set(DRAVELIN_SOURCE_DATE_EPOCH "")
set(dravelin_date_origin "")
set(dravelin_epoch_file "${PROJECT_SOURCE_DIR}/packaging/source-date-epoch")
if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(DRAVELIN_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
  set(dravelin_date_origin "the environment's SOURCE_DATE_EPOCH")
  if(NOT DRAVELIN_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${DRAVELIN_SOURCE_DATE_EPOCH}\", "
                        "not a number of seconds since 1970")
  endif()
endif()
if(NOT dravelin_date_origin AND EXISTS "${dravelin_epoch_file}")
  file(STRINGS "${dravelin_epoch_file}" dravelin_epoch_lines REGEX "^[0-9]+$")
  if(dravelin_epoch_lines)
    list(GET dravelin_epoch_lines 0 DRAVELIN_SOURCE_DATE_EPOCH)
    set(dravelin_date_origin "packaging/source-date-epoch")
  endif()
endif()
if(NOT dravelin_date_origin)
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only a checkout of these sources: a folder of sources unpacked inside
    # some other repository takes nothing from it.
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE dravelin_git_top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH "${PROJECT_SOURCE_DIR}" dravelin_source_real)
    set(dravelin_commit_date "")
    if(dravelin_git_top)
      file(REAL_PATH "${dravelin_git_top}" dravelin_git_top)
    endif()
    if(dravelin_git_top STREQUAL dravelin_source_real)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" log -1 --format=%ct
                      OUTPUT_VARIABLE dravelin_commit_date OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
    endif()
    if(dravelin_commit_date MATCHES "^[0-9]+$")
      set(DRAVELIN_SOURCE_DATE_EPOCH "${dravelin_commit_date}")
      set(dravelin_date_origin "the last commit")
      # A new commit or checkout writes this file: configure again, so that
      # the dates follow the commit.
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse
                              --path-format=absolute --git-path logs/HEAD
                      OUTPUT_VARIABLE dravelin_head_log OUTPUT_STRIP_TRAILING_WHITESPACE
                      ERROR_QUIET)
      if(dravelin_head_log AND EXISTS "${dravelin_head_log}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dravelin_head_log}")
      endif()
    endif()
  endif()
endif()
if(NOT dravelin_date_origin)
  string(TIMESTAMP DRAVELIN_SOURCE_DATE_EPOCH "%s" UTC)
  set(dravelin_date_origin "the clock, since neither SOURCE_DATE_EPOCH nor git gives one")
  message(WARNING "The build is not reproducible: set SOURCE_DATE_EPOCH to the date of the "
                  "sources, or build from a git checkout or a tarball made by git archive")
endif()
message(STATUS "Date of the sources: ${DRAVELIN_SOURCE_DATE_EPOCH}, from ${dravelin_date_origin}")

# Formats the date of the sources in UTC. CMake's TIMESTAMP reads
# SOURCE_DATE_EPOCH in place of the clock. Names of days and months come
# from tables, not from the locale.
function(dravelin_source_date out format)
  set(saved "$ENV{SOURCE_DATE_EPOCH}")
  set(ENV{SOURCE_DATE_EPOCH} "${DRAVELIN_SOURCE_DATE_EPOCH}")
  if(format STREQUAL "rfc2822")
    string(TIMESTAMP weekday "%w" UTC)
    string(TIMESTAMP month "%m" UTC)
    set(days Sun Mon Tue Wed Thu Fri Sat)
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(GET days ${weekday} weekday)
    math(EXPR month "${month} - 1")
    list(GET months ${month} month)
    string(TIMESTAMP result "${weekday}, %d ${month} %Y %H:%M:%S +0000" UTC)
  else()
    string(TIMESTAMP result "${format}" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${saved}")
  if(saved STREQUAL "")
    unset(ENV{SOURCE_DATE_EPOCH})
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# No build folder or source folder in the binaries. The build folder is
# listed last: GCC tries the last map first, and it may lie inside the
# source folder.
set(DRAVELIN_SOURCE_PREFIX "/usr/src/${PROJECT_NAME}-${PROJECT_VERSION}")
check_cxx_compiler_flag("-ffile-prefix-map=/a=/b" DRAVELIN_HAVE_FILE_PREFIX_MAP)
if(DRAVELIN_HAVE_FILE_PREFIX_MAP)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=${DRAVELIN_SOURCE_PREFIX}"
                      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=${DRAVELIN_SOURCE_PREFIX}/build")
else()
  message(WARNING "The compiler lacks -ffile-prefix-map: the binaries name the build's folders")
endif()

# Folders that an installation or a package creates get these modes, not
# whatever the umask of the moment leaves.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
