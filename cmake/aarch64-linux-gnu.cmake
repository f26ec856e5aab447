# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu. The
# tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Libraries and headers come from the target's tree only: the cross
# toolchain's, and the multiarch folders that Debian's arm64 packages install
# into (nettle-dev:arm64's /usr/lib/aarch64-linux-gnu/libnettle.a), which
# the root / reaches with CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu.
# Programs that the build runs come from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests run the target's programs through this,
# with Debian's arm64 loader and C library (libc6:arm64, which
# nettle-dev:arm64 brings). The cross toolchain's older loader in
# /usr/aarch64-linux-gnu would load that newer libc.so.6 from the multiarch
# folder, and a program that forks under the pair hangs.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /)
