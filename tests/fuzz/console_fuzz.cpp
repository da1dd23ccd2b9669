// libFuzzer entry point: typed command lines into the monitor console,
// against the simulated receiver and a model of the commands.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/console_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quern::FuzzConsoleLines({data, size});
  return 0;
}
