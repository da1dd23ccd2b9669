// The simulated receiver's memory on POSIX systems.
#include <sys/mman.h>

#include <cstdlib>

#include "sim/sim_receiver.h"

namespace quern::sim {

// Fresh anonymous pages: zeros that cost nothing until touched (calloc would
// memset a recycled heap chunk of this size).
uint8_t* SimReceiver::MapMemory() {
  void* p = ::mmap(nullptr, kMemorySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();  // 16 MiB of address space; nothing to go on without it
  return static_cast<uint8_t*>(p);
}

void SimReceiver::FreeMemory::operator()(uint8_t* p) const { ::munmap(p, kMemorySize); }

}  // namespace quern::sim
