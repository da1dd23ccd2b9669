// The body of the console fuzzer: typed command lines run by the console
// against the simulated receiver in-process (sim/sim_receiver on a FakeLine),
// shared by the libFuzzer target and the corpus replay.
//
// Input: text, one command line per line (a 0 byte is text); at most
// kConsoleFuzzMaxLines lines are taken. The receiver is entered in monitor
// mode once (StartMonitor), then each line goes through the console's loop
// (runMonitor) on its own.
//
// A model of the memory commands (u, uw, ul, d, dw, dl, f and an unknown
// word) written from their usage predicts each line's output exactly: the
// usage and "invalid ..." messages, the announcement, and every dump line
// from the receiver's memory as it stands; and the memory that the line's
// write requests leave (decoded from the bytes on the line), each request
// carrying at most 244 bytes. Lines that the model does not cover (the
// other commands, and dumps or fills of more than kConsoleFuzzMaxBytes,
// which would only take long) are not run.
#ifndef QUERN_TESTS_FUZZ_CONSOLE_FUZZ_BODY_H_
#define QUERN_TESTS_FUZZ_CONSOLE_FUZZ_BODY_H_

#include <cstdint>
#include <span>
#include <string>

namespace quern {

inline constexpr size_t kConsoleFuzzMaxLines = 8;
inline constexpr uint64_t kConsoleFuzzMaxBytes = 4096;

// Runs the lines; aborts (so that the fuzzer reports a crash) when the
// console and the model disagree. Returns the number of lines run, as text.
std::string FuzzConsoleLines(std::span<const uint8_t> data);

}  // namespace quern

#endif  // QUERN_TESTS_FUZZ_CONSOLE_FUZZ_BODY_H_
