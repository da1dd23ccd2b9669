# Cross-compiles quern for 64-bit Windows with Debian's mingw-w64 toolchain
# (package g++-mingw-w64-x86-64-posix). The posix flavour of the compiler
# carries std::thread and friends; everything is linked statically so that
# the programs run on a Windows machine with nothing else installed.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUERN_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUERN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUERN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUERN_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUERN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs are Windows programs: CTest runs them (and GoogleTest's test
# discovery lists them) through wine, in a prefix of the build's own.
find_program(QUERN_WINE NAMES wine-stable wine)
if(QUERN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine_run.sh ${CMAKE_BINARY_DIR}/wineprefix)
endif()
