// libFuzzer entry point: arbitrary bytes into the ihex reader and the writers.
#include <cstddef>
#include <cstdint>

#include "dotx/text_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quern::FuzzReadTextImage(quern::ImageFormat::kIntelHex, {data, size});
  return 0;
}
