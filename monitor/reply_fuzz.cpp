// libFuzzer entry point: arbitrary answers from the receiver into the reply
// reader and the parsers of what the replies carry.
#include <cstddef>
#include <cstdint>

#include "monitor/reply_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quern::FuzzReceiverReplies({data, size});
  return 0;
}
