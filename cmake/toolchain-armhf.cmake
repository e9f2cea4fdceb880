# Cross-build for 32-bit ARM (armhf: ARMv7, hard-float ABI) with Debian's
# cross toolchain and the armhf multiarch libraries (dpkg --add-architecture
# armhf; scripts/deps.sh installs both):
#
#   cmake -S . -B build/armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#   cmake --build build/armhf -j 6
#   ctest --test-dir build/armhf -j 6 --output-on-failure
#
# The test programs, and every program a test starts, run under qemu-user
# (CMAKE_CROSSCOMPILING_EMULATOR).  No binfmt_misc registration is needed:
# the emulator is named on each command line.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
# Headers and libraries come from the multiarch folders of the host
# (/usr/include/arm-linux-gnueabihf, /usr/lib/arm-linux-gnueabihf, where
# GoogleTest's CMake package lies too), found through
# CMAKE_LIBRARY_ARCHITECTURE; there is no separate sysroot.
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(APIUTIL_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${APIUTIL_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${APIUTIL_ARMHF_TRIPLET}-g++)

# pkg-config reads only the armhf .pc files and the architecture-independent
# ones, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${APIUTIL_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# The programs run against the armhf multiarch packages of the host (libc6,
# libstdc++6, GLib, GoogleTest), whose loader is /lib/ld-linux-armhf.so.3:
# "-L /" keeps the emulator on that root.  The cross toolchain's own copy of
# libc (/usr/arm-linux-gnueabihf) is for linking only: its loader does not
# match the multiarch libc that the libraries are found beside, and a program
# started with "-L /usr/arm-linux-gnueabihf" crashes in its first
# pthread_create.  A value given on the command line (a list:
# -DCMAKE_CROSSCOMPILING_EMULATOR="qemu-arm;-L;/sysroot") wins over this one.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static -L /
  CACHE STRING "Runs target programs on the build machine (a command and its arguments)")
