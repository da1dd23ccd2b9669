/* What quern uses of IOKit's serial requests on macOS: the request that sets
 * a rate that has no B constant (after tcsetattr). Written for quern's macOS
 * build on Linux (cmake/zig-macos.cmake); on a Mac the SDK's header is used. */
#ifndef QUERN_MACOS_SDK_IOKIT_SERIAL_IOSS_H_
#define QUERN_MACOS_SDK_IOKIT_SERIAL_IOSS_H_

#include <sys/ioctl.h>
#include <termios.h>

/* ioctl(fd, IOSSIOSPEED, &speed): the line's rate, any speed_t in bits per
 * second. */
#define IOSSIOSPEED _IOW('T', 2, speed_t)

#endif
