// What the termios port (serial_port_posix.cpp) asks of the system it runs on,
// one file per system: port_system_linux.cpp (poll(), the serial driver's
// low-latency flag) and port_system_posix.cpp (select(), for every other
// system, whose poll() may not take terminals: macOS reports POLLNVAL).
#ifndef QUERN_SERIAL_PORT_SYSTEM_H_
#define QUERN_SERIAL_PORT_SYSTEM_H_

#include <expected>

namespace quern::port_system {

// Waits up to ms milliseconds (0: only looks) for the terminal on `fd` to
// have input. True when read() has something to say: bytes, or the end of a
// device that went away (read() then gives 0 or fails). False when ms passed
// with nothing. Fails with an errno value; an interrupted wait goes on.
std::expected<bool, int> WaitForInput(int fd, int ms);

// Asks the driver to hand over received bytes at once rather than holding
// them for its latency timer (USB adapters hold them up to 16 ms). Returns 0
// or an errno value; ENOTTY when the device or system has no such request
// (pseudo-terminals, systems other than Linux), which callers pass over.
int RequestLowLatency(int fd);

}  // namespace quern::port_system

#endif  // QUERN_SERIAL_PORT_SYSTEM_H_
