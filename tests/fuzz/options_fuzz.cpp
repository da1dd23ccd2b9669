// libFuzzer entry point: command lines into the option parsers of quern,
// quern-sim and dotx, against a model of the rules.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/options_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quern::FuzzOptions({data, size});
  return 0;
}
