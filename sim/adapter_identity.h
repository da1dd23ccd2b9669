// The USB identity of the adapter behind a serial device, for a trace's
// header: "VID:PID MANUFACTURER PRODUCT SERIAL" as far as the system tells,
// e.g. "0403:6001 FTDI FT232R USB UART A10K3QXY"; empty when it is not a USB
// adapter or the system does not say. Linux reads sysfs
// (adapter_identity_linux.cpp, under `sys_root`, "/sys" but for tests);
// other systems give empty (adapter_identity_posix.cpp).
#ifndef QUERN_SIM_ADAPTER_IDENTITY_H_
#define QUERN_SIM_ADAPTER_IDENTITY_H_

#include <string>

namespace quern::sim {

std::string AdapterIdentity(const std::string& device, const std::string& sys_root = "/sys");

}  // namespace quern::sim

#endif  // QUERN_SIM_ADAPTER_IDENTITY_H_
