// The simulated receiver's memory on Windows, where the simulator runs only
// inside unit tests.
#include <cstdlib>

#include "sim/sim_receiver.h"

#include <windows.h>

namespace quern::sim {

// Fresh committed pages: zeros that cost nothing until touched.
uint8_t* SimReceiver::MapMemory() {
  void* p = ::VirtualAlloc(nullptr, kMemorySize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (p == nullptr) std::abort();  // 16 MiB of address space; nothing to go on without it
  return static_cast<uint8_t*>(p);
}

void SimReceiver::FreeMemory::operator()(uint8_t* p) const { ::VirtualFree(p, 0, MEM_RELEASE); }

}  // namespace quern::sim
