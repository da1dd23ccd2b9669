// The body of the Intel HEX and S-record fuzzers, shared by their libFuzzer
// targets and a unit test that replays hand-made malformed files through it.
#ifndef QUERN_DOTX_TEXT_FUZZ_BODY_H_
#define QUERN_DOTX_TEXT_FUZZ_BODY_H_

#include <cstdint>
#include <span>

#include "dotx/convert.h"

namespace quern {

// Reads the bytes as `format` (Intel HEX or S-records). A failure must be a
// format error naming the input. When they read, the image must hold no two
// blocks that overlap, and writing it as Intel HEX, as S-records and as .X
// and reading each back must give the same blocks in the same order (after
// the .X writer's checksum words) and the same transfer address. Aborts, so
// that the fuzzer reports a crash, when any of that fails. Returns true when
// the input read as an image.
bool FuzzReadTextImage(ImageFormat format, std::span<const uint8_t> data);

}  // namespace quern

#endif  // QUERN_DOTX_TEXT_FUZZ_BODY_H_
