// libFuzzer entry point: arbitrary bytes into the image reader and writer.
#include <cstddef>
#include <cstdint>

#include "dotx/dotx_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quern::FuzzReadDotX({data, size});
  return 0;
}
