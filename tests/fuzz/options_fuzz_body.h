// The body of the option-parser fuzzer: the command lines of quern,
// quern-sim and dotx against a model of the parsing rules, shared by the
// libFuzzer target and the corpus replay.
//
// Input layout:
//   byte 0   which program (OptionsFuzzProgram, modulo kOptionsFuzzPrograms)
//   then     its arguments (without the program name), separated by 0 bytes;
//            at most kOptionsFuzzMaxArgs are taken
//
// The model is written from the rules the programs' usage states, not from
// the parser: one or two leading dashes, "=" or the next argument for a
// value, booleans only after "=", the last repeat wins, "--" and the first
// operand (quern, quern-sim) end the options, -h/-help ask for help; each
// option's values (the number syntax of all numeric options is one function
// of the model, ModelNumber). It predicts the outcome, the message and the
// values set; the program's parser must agree on all three.
#ifndef QUERN_TESTS_FUZZ_OPTIONS_FUZZ_BODY_H_
#define QUERN_TESTS_FUZZ_OPTIONS_FUZZ_BODY_H_

#include <cstdint>
#include <span>
#include <string>

namespace quern {

enum class OptionsFuzzProgram : uint8_t { kQuern = 0, kSim, kDotx };
inline constexpr int kOptionsFuzzPrograms = 3;
inline constexpr size_t kOptionsFuzzMaxArgs = 24;

// Parses the arguments with the program's parser and with the model; aborts
// (so that the fuzzer reports a crash) when they disagree. Returns the
// outcome in a few words ("ok", "help", or the message).
std::string FuzzOptions(std::span<const uint8_t> data);

}  // namespace quern

#endif  // QUERN_TESTS_FUZZ_OPTIONS_FUZZ_BODY_H_
