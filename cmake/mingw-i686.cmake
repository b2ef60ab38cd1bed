# Cross build for 32-bit Windows with Debian's mingw-w64:
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# The "-posix" compilers are used on purpose: the default "-win32" thread model of GCC 12 has no
# std::thread, std::mutex or std::condition_variable. Everything is linked statically
# (libgcc, libstdc++, winpthread), so the binaries import only system DLLs and run under Wine
# without any mingw runtime DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QVMAIL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QVMAIL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVMAIL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QVMAIL_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QVMAIL_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QVMAIL_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# Headers and libraries come from the mingw sysroot only; programs (widl, windres) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${QVMAIL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test executables run under Wine (ctest, gtest discovery).
find_program(QVMAIL_WINE wine)
if(QVMAIL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QVMAIL_WINE})
endif()
