// Pieces of the Win32 serial port (serial_port_windows.cpp) that tests check
// directly: how a device name becomes a path, how system errors become
// quern's texts, and the line settings and read timing handed to Windows.
#ifndef QUERN_SERIAL_SERIAL_PORT_WINDOWS_H_
#define QUERN_SERIAL_SERIAL_PORT_WINDOWS_H_

#include <windows.h>

#include <cstdint>
#include <string>

#include "base/error.h"
#include "serial/serial_port.h"

namespace quern::win32 {

// The path CreateFile opens for a device name. A bare "COMn" gets the device
// namespace prefix \\.\ in front, without which Windows finds only COM1 to
// COM9; anything else ("\\.\COM3", "\\.\pipe\x", a file) is used as given.
std::string DevicePath(const std::string& device);

// The error of operation `op` ("open", "configure", "read", "write",
// "flush") on `device` (the name the user gave) for a GetLastError() code:
// - open refused with ERROR_ACCESS_DENIED: "open COM3: device is in use by
//   another program" (a port is opened without sharing, so a port that
//   another program holds is refused this way);
// - a device that went away while open (USB cable pulled):
//   "read COM3: device disconnected";
// - otherwise the system's message: "open COM12: The system cannot find the
//   file specified."
Error PortError(const char* op, const std::string& device, uint32_t code);

// The whole device control block for the line: the exact rate, data bits,
// stop bits and parity (parity checking on whenever parity is not none),
// binary mode, no flow control of any kind (RTS/CTS only when config asks),
// no error or null-byte handling, DTR and RTS on. Made from nothing rather
// than from GetCommState, so nothing that another program left on the port
// survives (and wine's GetCommState fails on a pseudo-terminal).
DCB LineDcb(const PortConfig& config);

// Read timing: a read returns at the first byte (with what has arrived), or
// with nothing after `ms` milliseconds without one. ms == 0: a read returns at
// once with what is waiting. Writes wait until they are done.
COMMTIMEOUTS ReadTimeouts(int ms);

}  // namespace quern::win32

#endif  // QUERN_SERIAL_SERIAL_PORT_WINDOWS_H_
