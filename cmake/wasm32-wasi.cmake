# Compiles quern for the browser: wasm32-wasi "reactor" modules (no main; the
# page calls exported entry points), with Debian's clang 16, lld 16 and its
# wasm32 libc++ (packages clang-16 lld-16 libc++-16-dev-wasm32
# libc++abi-16-dev-wasm32 libclang-rt-16-dev-wasm32 wasi-libc). No
# exceptions and no threads in this target; the sources that need them (pty
# runner, termios, libedit, tests, benchmarks) stay out of the build.
#
#   cmake -S . -B build-web -DCMAKE_TOOLCHAIN_FILE=cmake/wasm32-wasi.cmake
set(CMAKE_SYSTEM_NAME WASI)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
# Platform/WASI.cmake: what CMake knows of the system.
list(APPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/wasm32-wasi)

set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
# The target has no programs to run at configure time.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# libc++ is built without threads here; single_thread.h gives the one lock
# that shared code takes (base/output.h) a no-op body, which is exact in a
# module that has one thread.
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -include ${CMAKE_CURRENT_LIST_DIR}/wasm32-wasi/single_thread.h")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fuse-ld=lld -mexec-model=reactor -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Neither tests nor benchmarks run in this target (a command-line choice
# still wins).
set(QUERN_TESTS OFF CACHE BOOL "Build the tests")
set(QUERN_BENCH OFF CACHE BOOL "Build the benchmarks")
