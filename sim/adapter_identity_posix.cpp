/*
 * Gives an empty identity for every device, without touching the file system.
 */
#include "sim/adapter_identity.h"

namespace quern::sim {

std::string AdapterIdentity(const std::string&, const std::string&) { return ""; }

}  // namespace quern::sim
