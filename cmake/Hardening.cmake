# SPDX-License-Identifier: Apache-2.0
#
# Hardening of every program the build links: position-independent code,
# the stack protector, checked string and memory calls, and relocations that
# are read-only once the program has started. A flag that the packager
# already chose for a feature (dpkg-buildflags, for instance) is left to
# them: adding ours after theirs would override their choice.

include(CheckCXXCompilerFlag)
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)
include(CheckPIESupported)

# Builds under the sanitizers, the fuzz build's included.
set(DRAVELIN_SANITIZED OFF)
if(DRAVELIN_SANITIZE OR DRAVELIN_FUZZ OR CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  set(DRAVELIN_SANITIZED ON)
endif()

# -DCMAKE_POSITION_INDEPENDENT_CODE=OFF still turns it off.
if(NOT DEFINED CMAKE_POSITION_INDEPENDENT_CODE)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
endif()
check_pie_supported(OUTPUT_VARIABLE dravelin_pie_output LANGUAGES CXX)
if(CMAKE_POSITION_INDEPENDENT_CODE AND NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(WARNING "The linker cannot make position-independent executables: ${dravelin_pie_output}")
endif()

if(NOT CMAKE_CXX_FLAGS MATCHES "stack-protector")
  check_cxx_compiler_flag(-fstack-protector-strong DRAVELIN_HAVE_STACK_PROTECTOR)
  if(DRAVELIN_HAVE_STACK_PROTECTOR)
    add_compile_options(-fstack-protector-strong)
  endif()
endif()

# _FORTIFY_SOURCE works only when optimising, where glibc otherwise warns,
# and some compilers define it themselves; a second definition is an error
# under -Werror. So it is added only where the flags of this build type
# optimise and leave it undefined. The sanitizers check these calls
# themselves and do not see into the checked variants.
string(TOUPPER "${CMAKE_BUILD_TYPE}" dravelin_build_type)
if(NOT DRAVELIN_SANITIZED AND NOT CMAKE_CXX_FLAGS MATCHES "_FORTIFY_SOURCE")
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${dravelin_build_type}}")
  set(CMAKE_REQUIRED_QUIET ON)
  # Checked again at every configure: the answer follows the flags.
  unset(DRAVELIN_FORTIFY_WANTED CACHE)
  check_cxx_source_compiles([[
    #include <cstddef>
    #if !defined(__OPTIMIZE__) || defined(_FORTIFY_SOURCE)
    #error no fortify wanted
    #endif
    int main() { return 0; }
  ]] DRAVELIN_FORTIFY_WANTED)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_QUIET)
  # Level 3 also checks buffers whose size is known only at run time, which
  # is how the tool's reads are sized; compilers without the builtin it needs
  # get level 2.
  unset(DRAVELIN_FORTIFY_DYNAMIC CACHE)
  check_cxx_source_compiles([[
    #if !defined(__has_builtin) || !__has_builtin(__builtin_dynamic_object_size)
    #error no dynamic object size
    #endif
    int main() { return 0; }
  ]] DRAVELIN_FORTIFY_DYNAMIC)
  if(DRAVELIN_FORTIFY_WANTED AND DRAVELIN_FORTIFY_DYNAMIC)
    add_compile_definitions(_FORTIFY_SOURCE=3)
  elseif(DRAVELIN_FORTIFY_WANTED)
    add_compile_definitions(_FORTIFY_SOURCE=2)
  endif()
endif()

# Read-only relocations and immediate binding: the tables the loader fills
# in cannot be overwritten later. Each is added unless the packager's flags
# already decide it.
function(dravelin_add_link_option_unless_set pattern option result)
  if(NOT CMAKE_EXE_LINKER_FLAGS MATCHES "${pattern}")
    check_linker_flag(CXX "${option}" ${result})
    if(${result})
      add_link_options("${option}")
    endif()
  endif()
endfunction()
dravelin_add_link_option_unless_set("-z[ ,]*(no)?relro" "LINKER:-z,relro" DRAVELIN_HAVE_RELRO)
dravelin_add_link_option_unless_set("-z[ ,]*(now|lazy)" "LINKER:-z,now" DRAVELIN_HAVE_BIND_NOW)
