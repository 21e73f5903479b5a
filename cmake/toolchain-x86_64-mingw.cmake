# Cross-build of the same sources for 64-bit Windows, for the suite and the benchmarks: it runs
# under Debian's 64-bit Wine natively, where the i686 product needs qemu-user on these machines.
set(CMAKE_SYSTEM_VERSION 5.2)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
