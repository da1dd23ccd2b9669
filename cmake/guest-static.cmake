# Initial cache of the guest build (make guest-check, build-guest/): every
# program linked statically, so that the same quern, quern-sim and dotx run on
# this machine and inside the QEMU guest, whose initramfs has no C library.
# Used with `cmake -C cmake/guest-static.cmake`.
#
# libedit's static archive needs the terminal library and libbsd (with libmd)
# beside it. The linker warns that libedit's getpw* calls want glibc's shared
# libraries at run time: only the console's `~` expansion uses them.
execute_process(COMMAND g++ -print-file-name=libedit.a OUTPUT_VARIABLE libedit_archive
  OUTPUT_STRIP_TRAILING_WHITESPACE)
set(EDITLINE_LIBRARY "${libedit_archive}" CACHE FILEPATH "libedit's static archive")
set(CMAKE_EXE_LINKER_FLAGS "-static" CACHE STRING "")
set(CMAKE_CXX_STANDARD_LIBRARIES "-ltinfo -lbsd -lmd" CACHE STRING "")
set(QUERN_TESTS ON CACHE BOOL "")
set(QUERN_GUEST ON CACHE BOOL "")
