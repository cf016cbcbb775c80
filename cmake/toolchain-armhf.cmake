# 32-bit ARM (Debian armhf: ARMv7, hard float; time_t, long and size_t are
# 32 bits). Use: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(LIBSMTP_CROSS_TRIPLET arm-linux-gnueabihf)
set(LIBSMTP_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-debian-cross.cmake)
