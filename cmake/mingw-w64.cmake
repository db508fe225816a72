# Cross build of the Windows console tool with mingw-w64 (Debian packages
# g++-mingw-w64-i686-posix and libz-mingw-w64-dev). 32-bit by default;
# -DZEVIREZ_MINGW_ARCH=x86_64 gives the 64-bit build from the same file.
set(ZEVIREZ_MINGW_ARCH "i686" CACHE STRING "mingw-w64 target: i686 or x86_64")
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${ZEVIREZ_MINGW_ARCH})

set(triplet ${ZEVIREZ_MINGW_ARCH}-w64-mingw32)
# The posix thread model: the win32 one of GCC 12 lacks std::thread and std::mutex.
set(CMAKE_C_COMPILER ${triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${triplet}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libstdc++, libgcc, winpthread or zlib DLLs beside it.
set(ZLIB_USE_STATIC_LIBS ON)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
