# Debian 12 multiarch cross build, included by toolchain-armhf.cmake and
# toolchain-arm64.cmake after they set LIBSMTP_CROSS_TRIPLET and
# LIBSMTP_CROSS_QEMU. The target's libraries, headers and CMake packages are
# the :<arch> development packages in the multiarch folders
# (/usr/lib/<triplet>, /usr/include/<triplet>); build-time programs (Qt's moc
# and rcc, python3, openssl, chromium) are the host's. scripts/cross-test.sh
# installs the packages and registers the emulator with binfmt_misc.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${LIBSMTP_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${LIBSMTP_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LIBSMTP_CROSS_TRIPLET})

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${LIBSMTP_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)

# ctest and gtest_discover_tests run the target's programs through user-mode
# qemu; the programs' dynamic loader and libraries are the multiarch ones.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${LIBSMTP_CROSS_QEMU})
