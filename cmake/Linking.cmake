# SPDX-License-Identifier: Apache-2.0
#
# How the dravelin binary is linked, one choice: DRAVELIN_STATIC.
#
# OFF, the default of a plain build and what distributions build: glibc is a
# shared library, so that its security updates reach the tool; libstdc++ and
# libgcc are linked in, which leaves the loader only glibc to map and bind
# and keeps start-up within about 1.15 times /bin/true (with them shared it
# takes about twice as long).
#
# ON, the project's own release build: the build tree's dravelin is linked
# -static-pie and starts as fast as /bin/true. A static binary keeps the
# glibc it was linked with, and hardening-check cannot find its stack
# protector, so what is installed and packaged is a second link of the same
# objects, of the OFF kind.
#
# Builds under the sanitizers link every library dynamically, since their
# runtimes replace operator new and functions of the C library.
#
# docs/performance.md has the start-up figures of each kind.

option(DRAVELIN_STATIC
       "Link the build tree's dravelin -static-pie; installs and packages keep glibc shared" OFF)

if(DRAVELIN_STATIC)
  if(DRAVELIN_SANITIZED)
    message(FATAL_ERROR "DRAVELIN_STATIC=ON cannot be combined with the sanitizers, "
                        "whose runtimes need the shared libraries")
  endif()
  check_linker_flag(CXX -static-pie DRAVELIN_HAVE_STATIC_PIE)
  if(NOT DRAVELIN_HAVE_STATIC_PIE OR NOT CMAKE_POSITION_INDEPENDENT_CODE)
    message(FATAL_ERROR "DRAVELIN_STATIC=ON needs a toolchain that links -static-pie "
                        "and position-independent code; configure with -DDRAVELIN_STATIC=OFF")
  endif()
endif()

# Two link options cut what the loader does before main and what it maps,
# where the linker has them; each is tried with warnings made fatal, since
# a linker without it only warns that it ignores an option it does not know:
# - packed relative relocations (DT_RELR, binutils 2.38 and glibc 2.36): the
#   loader reads a bitmap of the pointers it adjusts instead of a 24-byte
#   entry for each. The linker ties the binary to a glibc that reads them.
# - dropping the sections that nothing uses, most of them the parts of the
#   C++ library that are linked in, which is built one section a function.
# (check_linker_flag sets the link options of its test program itself, so
# the fatal warnings go along with the option tried.)
check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs"
                  DRAVELIN_LINKER_PACKS_RELOCATIONS)
check_linker_flag(CXX "LINKER:--fatal-warnings,--gc-sections" DRAVELIN_LINKER_DROPS_SECTIONS)
set(DRAVELIN_BINARY_LINK_OPTIONS "")
if(DRAVELIN_LINKER_PACKS_RELOCATIONS)
  list(APPEND DRAVELIN_BINARY_LINK_OPTIONS "LINKER:-z,pack-relative-relocs")
endif()
if(DRAVELIN_LINKER_DROPS_SECTIONS)
  list(APPEND DRAVELIN_BINARY_LINK_OPTIONS "LINKER:--gc-sections")
endif()

# Adds the executable `name` built from `source` and `library`, linked as
# chosen, and sets DRAVELIN_INSTALLED_TARGET to the target that is installed
# and packaged.
function(dravelin_add_binary name source library)
  set(shared_glibc -static-libstdc++ -static-libgcc)
  if(DRAVELIN_SANITIZED)
    set(shared_glibc "")
  endif()
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${library})
  target_link_options(${name} PRIVATE ${DRAVELIN_BINARY_LINK_OPTIONS})
  if(NOT DRAVELIN_STATIC)
    target_link_options(${name} PRIVATE ${shared_glibc})
    set(DRAVELIN_INSTALLED_TARGET ${name} PARENT_SCOPE)
    return()
  endif()
  # Among the libraries, so that it follows CMake's own -pie, which would
  # otherwise win.
  target_link_libraries(${name} PRIVATE -static-pie)
  # The installed twin keeps the name in a folder of its own.
  add_executable(${name}_installed ${source})
  target_link_libraries(${name}_installed PRIVATE ${library})
  target_link_options(${name}_installed PRIVATE ${shared_glibc} ${DRAVELIN_BINARY_LINK_OPTIONS})
  set_target_properties(${name}_installed PROPERTIES
    OUTPUT_NAME ${name} RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/installed)
  set(DRAVELIN_INSTALLED_TARGET ${name}_installed PARENT_SCOPE)
endfunction()
