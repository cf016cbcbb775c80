# 64-bit ARM (Debian arm64, AArch64).
# Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(LIBSMTP_CROSS_TRIPLET aarch64-linux-gnu)
set(LIBSMTP_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
