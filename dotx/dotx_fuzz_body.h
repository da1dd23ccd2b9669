// The body of the image fuzzer, shared by the libFuzzer target and a unit
// test that replays hand-made malformed files through it.
#ifndef QUERN_DOTX_DOTX_FUZZ_BODY_H_
#define QUERN_DOTX_DOTX_FUZZ_BODY_H_

#include <cstdint>
#include <span>

namespace quern {

// Reads the bytes as a ".X" file, once from a reader that knows their size and
// once from one that does not, and summarizes them as dotx info does (which
// must agree with the image read); when that succeeds, writes the image back and
// reads the result again. Aborts (so the fuzzer reports a crash) when the two
// readings differ, when an image breaks the block invariant, or when writing
// and reading again loses or moves a byte: the blocks of the second image must
// hold the same bytes in the same order, with each byte at the same address.
// The same bytes go through the strict checks of dotx info and convert
// (ReadDotX and SummarizeDotX with kStrict, ReadImage, JudgeImage) and,
// when they read, through convert's .X writer and back, with the same rules
// (see FuzzStrict in the body).
// Returns true when the input read as an image.
bool FuzzReadDotX(std::span<const uint8_t> data);

}  // namespace quern

#endif  // QUERN_DOTX_DOTX_FUZZ_BODY_H_
