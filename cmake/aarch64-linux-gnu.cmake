# Cross-compiling for arm64 Linux with Debian's cross toolchain (crossbuild-essential-arm64), against an FFmpeg
# built by scripts/ffmpeg.sh linux-arm64 (AE_FFMPEG=bundled, AE_FFMPEG_PREFIX=its prefix). The FFmpeg prefix is
# found by pkg-config under its own absolute paths, and arm64's C library and zlib by the cross linker's own
# multiarch search paths, so nothing is re-rooted here.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
