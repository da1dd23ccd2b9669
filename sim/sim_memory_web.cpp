// The simulated receiver's memory in the browser: zeroed heap (the module's
// fresh pages are zero; there is no mmap).
#include <cstdlib>

#include "sim/sim_receiver.h"

namespace quern::sim {

uint8_t* SimReceiver::MapMemory() {
  void* p = std::calloc(kMemorySize, 1);
  if (p == nullptr) std::abort();  // 16 MiB; nothing to go on without it
  return static_cast<uint8_t*>(p);
}

void SimReceiver::FreeMemory::operator()(uint8_t* p) const { std::free(p); }

}  // namespace quern::sim
