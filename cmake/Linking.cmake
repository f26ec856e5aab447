# SPDX-License-Identifier: Apache-2.0
#
# How the dravelin binary is linked. There is one binary: the build tree's
# dravelin is what the tests run and what is installed and packaged.
#
# glibc is a shared library, so that its security updates reach the tool;
# libstdc++ and libgcc are linked in, which leaves the loader only glibc to
# map and bind (with them shared, start-up takes about twice as long).
# Builds under the sanitizers link every library dynamically, since their
# runtimes replace operator new and functions of the C library.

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
if(NOT DRAVELIN_SANITIZED)
  list(APPEND DRAVELIN_BINARY_LINK_OPTIONS -static-libstdc++ -static-libgcc)
endif()

# Adds the executable `name` built from `source` and `library`, linked as
# above.
function(dravelin_add_binary name source library)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${library})
  target_link_options(${name} PRIVATE ${DRAVELIN_BINARY_LINK_OPTIONS})
endfunction()
