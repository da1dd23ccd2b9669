// The pieces the fault suite is built from: a quern-sim process, runs of the
// real quern program against it, small firmware images, memory comparison,
// and the table of outcomes under seeded fault rates.
#ifndef QUERN_CMD_QUERN_FAULTS_HARNESS_H_
#define QUERN_CMD_QUERN_FAULTS_HARNESS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cmd/quern/faults/child_process.h"
#include "dotx/dotx.h"

namespace quern::faults {

// Every wait on a program is bounded by one of these.
inline constexpr int kSimStartMs = 10000;
inline constexpr int kSimStopMs = 10000;
// A quern run: long enough for a small flash through many one-second faults.
inline constexpr int kQuernRunMs = 120000;

// Paths of the built programs (compile definitions of the suite).
const std::string& QuernPath();
const std::string& QuernSimPath();

// A fresh folder under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// quern-sim on its own pseudo-terminal. Its standard error (the -x trace)
// goes to a file in `dir`.
class SimProcess {
 public:
  // Starts quern-sim with the extra arguments and reads the terminal's path
  // from its first line.
  static Result<std::unique_ptr<SimProcess>> Start(const std::string& dir,
                                                   const std::vector<std::string>& args);
  ~SimProcess();

  const std::string& pty() const { return pty_; }
  const std::string& stderr_path() const { return stderr_path_; }
  // Waits until its standard error (the -x trace) holds `text`.
  bool WaitForTrace(const std::string& text, int timeout_ms) const {
    return WaitForFileText(stderr_path_, text, timeout_ms);
  }
  // Ends it with SIGTERM (which writes its -save file) and waits for the
  // exit; an error unless it exited with status 0.
  Status Stop();

 private:
  SimProcess() = default;
  std::unique_ptr<Child> child_;
  std::string pty_;
  std::string stderr_path_;
};

// Runs quern with these arguments (in `cwd`, standard input from the file
// `stdin_path` or /dev/null), to its end or kQuernRunMs.
Result<Ran> RunQuern(const std::vector<std::string>& args, const std::string& cwd,
                     const std::string& stdin_path = "");

// The fatal report: a local date and time, one line of text, nothing else.
bool IsFatalReport(const std::string& err);
// The text of a fatal report (after its 20-character stamp).
std::string FatalText(const std::string& err);

// A firmware image for the simulator: code segment 1 of code1_size bytes at
// 0 (its configuration area at 0x1F0 names both segments) and code segment 2
// of code2_size bytes at 0x100000, both filled from the seed, checksum words
// consistent, so a receiver holding it boots its normal firmware.
DotXFile MakeFirmware(uint32_t seed, uint32_t code1_size, uint32_t code2_size);
// Writes an image with WriteDotX (which sets its checksum words).
Status WriteImageFile(DotXFile image, const std::string& path);
Result<DotXFile> ReadImageFile(const std::string& path);

// Whether two .X files describe the same target memory, by `dotx diff`:
// true for the same, false for different, an error when dotx cannot read
// one of them. `report` receives dotx's output.
Result<bool> SameMemory(const std::string& a, const std::string& b, std::string* report = nullptr);
// The code segments of a captured file: the image without its chip-select
// register blocks (at 0xFF0000 and above), written to `out_path`.
Status CodeSegmentsOnly(const std::string& captured, const std::string& out_path);

// -faults list that strikes, per memory exchange, with probability `rate`
// in all, shared evenly by the five kinds.
std::string FaultSpecForRate(double rate);

// Outcomes of flashes and captures at one fault rate.
struct Tally {
  int runs = 0;
  int completed = 0;       // exit 0 and the memory (or file) equals the image
  int failed_clearly = 0;  // exit 1 with a fatal report, nothing claims success
  int wrong_success = 0;   // exit 0 but the memory (or file) differs
  int other = 0;           // anything else: crash, hang, unclear failure
  int recovered = 0;       // failed flashes that a later run on the same receiver completed
  int retries = 0;         // retry lines printed, over all runs
  std::vector<std::string> notes;  // one line per run that was not completed
};

struct RateRow {
  double rate = 0;
  Tally flash;
  Tally capture;
};

struct TableConfig {
  std::vector<double> rates;
  std::vector<uint64_t> seeds;
  uint32_t code1_size = 48 * 1024;
  uint32_t code2_size = 16 * 1024;
  // After a failed flash, how many more flashes on the same receiver (with
  // its faults still on) may try to complete it.
  int recovery_runs = 2;
};

// For each rate and seed: one flash of a new image into a simulator holding
// another, checked by saving the simulator's memory; one capture from a
// simulator holding a known image, checked against it. Errors only for
// trouble of the harness itself (a simulator that does not start).
Result<std::vector<RateRow>> RunRateTable(const TableConfig& config, const std::string& dir);
// The table as text, one row per rate.
std::string FormatTable(const std::vector<RateRow>& rows, size_t seeds);

}  // namespace quern::faults

#endif  // QUERN_CMD_QUERN_FAULTS_HARNESS_H_
