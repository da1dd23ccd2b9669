/*
 * Runs the real quern program against simulators that inject faults, and tallies how each flash
 * and capture ends. For each rate and seed, the table loop does one flash trial and then one
 * capture trial, each with its own simulator process and freshly written images. A trial hands
 * back its outcome and a note, which the loop adds to that rate's row; retries and reruns are
 * tallied inside the trial. The trials reuse the same file names in one folder, so they must run
 * one after another.
 */
#include "tests/faults/rate_table.h"

#include <filesystem>

#include "base/strings.h"

namespace quern::faults {

// The suite is written in the kit's terms.
using namespace ::quern::kit;  // NOLINT(google-build-using-namespace)

namespace {

namespace fs = std::filesystem;

// Moves on one character after each match, so overlapping matches would count too.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Adding 0.5 before the cast rounds to the nearest whole number, so a quotient a hair under 50
// still prints as 1/50. The rate must be above zero.
std::string RateName(double rate) { return Sprintf("1/%d", static_cast<int>(1.0 / rate + 0.5)); }

// Outcome of one run of quern that should have done its job.
enum class Outcome { kCompleted, kFailedClearly, kWrongSuccess, kOther };

// A completed run returns before the note is stored; the other outcomes break out of the switch to
// reach it. The caller counts the run itself.
void Count(Tally& t, Outcome o, const std::string& note) {
  switch (o) {
    case Outcome::kCompleted: ++t.completed; return;
    case Outcome::kFailedClearly: ++t.failed_clearly; break;
    case Outcome::kWrongSuccess: ++t.wrong_success; break;
    case Outcome::kOther: ++t.other; break;
  }
  t.notes.push_back(note);
}

// Whether a run that did not succeed failed the way it must: exit 1, one
// fatal report line, and no claim of a completed flash.
bool FailedClearly(const Ran& ran) {
  return !ran.timed_out && ran.exit.exited && ran.exit.code == 1 && IsFatalReport(ran.err) &&
         ran.out.find("Rebooting receiver.") == std::string::npos;
}

std::string Note(const char* what, double rate, uint64_t seed, const std::string& text) {
  return Sprintf("%s rate %s seed %llu: %s", what, RateName(rate).c_str(),
                 static_cast<unsigned long long>(seed), text.c_str());
}

// The returned outcome is that of the first run alone. Reruns change only the tally, so a flash
// that fails clearly and then recovers counts under both failed_clearly and recovered.
Result<Outcome> OneFlash(const TableConfig& config, double rate, uint64_t seed,
                         const std::string& dir, Tally& tally, std::string& note) {
  const std::string old_path = dir + "/old.X", new_path = dir + "/new.X",
                    saved_path = dir + "/saved.X";
  // Seed 1 gives firmware 3 as the old image and 4 as the new one: odd against even, so the two
  // numbers never match.
  if (auto ok = WriteImageFile(MakeFirmware(static_cast<uint32_t>(seed) * 2 + 1, config.code1_size,
                                            config.code2_size),
                               old_path);
      !ok) {
    return Fail(ok.error());
  }
  if (auto ok = WriteImageFile(
          MakeFirmware(static_cast<uint32_t>(seed) * 2 + 2, config.code1_size, config.code2_size),
          new_path);
      !ok) {
    return Fail(ok.error());
  }
  std::error_code ec;
  // Clears the save of an earlier trial, which could otherwise be compared in place of this one.
  // The error code keeps a missing file from throwing.
  fs::remove(saved_path, ec);
  auto sim = SimProcess::Start(dir, {"-firmware", old_path, "-faults", FaultSpecForRate(rate),
                                     "-seed", std::to_string(seed), "-save", saved_path});
  if (!sim) return Fail(sim.error());

  Outcome outcome = Outcome::kOther;
  bool first = true;
  // With recovery_runs at 2 this makes up to three runs. They share one simulator, so a rerun
  // starts from whatever the failed flash left in memory.
  for (int attempt = 0; attempt <= config.recovery_runs; ++attempt) {
    auto ran = RunProgram(QuernPath(), {"-d", (*sim)->pty(), "-f", new_path}, dir);
    if (!ran) return Fail(ran.error());
    tally.retries += CountOf(ran->out, "Retrying.");
    bool success = !ran->timed_out && ran->exit.exited && ran->exit.code == 0;
    if (success) {
      // The memory is compared through the file the simulator saves, so it has to stop first.
      // Every path from here returns, as no simulator is left for another run.
      if (auto ok = (*sim)->Stop(); !ok) {
        note = "simulator did not save: " + ok.error().text();
        return Outcome::kOther;
      }
      std::string report;
      auto same = SameMemory(saved_path, new_path, &report);
      if (!same) return Fail(same.error());
      if (!*same) {
        note = "reported success, memory differs: " + report;
        // A rerun's false success is added here because the caller counts only the first run's
        // outcome. The outcome columns can therefore add up to more than the runs.
        if (!first) ++tally.wrong_success;
        return first ? Outcome::kWrongSuccess : outcome;
      }
      if (!first) ++tally.recovered;
      return first ? Outcome::kCompleted : outcome;
    }
    if (first) {
      outcome = FailedClearly(*ran) ? Outcome::kFailedClearly : Outcome::kOther;
      note = ran->timed_out ? std::string("timed out")
                            : ran->exit.Describe() + ": " + FatalText(ran->err);
      first = false;
    }
  }
  note += " (not recovered by reruns)";
  return outcome;
}

Result<Outcome> OneCapture(const TableConfig& config, double rate, uint64_t seed,
                           const std::string& dir, Tally& tally, std::string& note) {
  const std::string image_path = dir + "/held.X", out_name = "captured.X",
                    code_path = dir + "/captured-code.X";
  const std::string out_path = dir + "/" + out_name;
  if (auto ok = WriteImageFile(MakeFirmware(static_cast<uint32_t>(seed) * 2 + 7, config.code1_size,
                                            config.code2_size),
                               image_path);
      !ok) {
    return Fail(ok.error());
  }
  std::error_code ec;
  // A file left by an earlier capture would make a clear failure look like one that left a file
  // behind.
  fs::remove(out_path, ec);
  auto sim = SimProcess::Start(dir, {"-firmware", image_path, "-faults", FaultSpecForRate(rate),
                                     "-seed", std::to_string(seed)});
  if (!sim) return Fail(sim.error());
  auto ran = RunProgram(QuernPath(), {"-d", (*sim)->pty(), "-s", out_name}, dir);
  if (!ran) return Fail(ran.error());
  tally.retries += CountOf(ran->out, "Retrying.");
  if (!ran->timed_out && ran->exit.exited && ran->exit.code == 0) {
    // After exit 0, a file that cannot be read counts against quern as a wrong success, not as
    // harness trouble.
    if (auto ok = CodeSegmentsOnly(out_path, code_path); !ok) {
      note = "reported success, saved file unreadable: " + ok.error().text();
      return Outcome::kWrongSuccess;
    }
    std::string report;
    auto same = SameMemory(code_path, image_path, &report);
    if (!same) return Fail(same.error());
    if (!*same) {
      note = "reported success, file differs: " + report;
      return Outcome::kWrongSuccess;
    }
    return Outcome::kCompleted;
  }
  note = ran->timed_out ? std::string("timed out") : ran->exit.Describe() + ": " + FatalText(ran->err);
  // A failed capture must leave no output file, so even a clear error message does not make this a
  // clear failure.
  if (fs::exists(out_path)) {
    note += " (left a file behind)";
    return Outcome::kOther;
  }
  return FailedClearly(*ran) ? Outcome::kFailedClearly : Outcome::kOther;
}

}  // namespace

// A rate of 1/50 gives each kind 0.004, so the list starts "corrupt:0.004,lose-ack:0.004".
std::string FaultSpecForRate(double rate) {
  const double each = rate / 5;
  std::string list;
  for (const char* kind : {"corrupt", "lose-ack", "wrong-ack", "silent", "late"}) {
    if (!list.empty()) list += ",";
    list += Sprintf("%s:%.6g", kind, each);
  }
  return list;
}

Result<std::vector<RateRow>> RunRateTable(const TableConfig& config, const std::string& dir) {
  std::vector<RateRow> rows;
  for (double rate : config.rates) {
    RateRow row;
    row.rate = rate;
    for (uint64_t seed : config.seeds) {
      std::string note;
      auto flash = OneFlash(config, rate, seed, dir, row.flash, note);
      if (!flash) return Fail(flash.error());
      ++row.flash.runs;
      Count(row.flash, *flash, Note("flash", rate, seed, note));

      // Keeps the flash's note from showing up under a capture that sets none.
      note.clear();
      auto capture = OneCapture(config, rate, seed, dir, row.capture, note);
      if (!capture) return Fail(capture.error());
      ++row.capture.runs;
      Count(row.capture, *capture, Note("capture", rate, seed, note));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string FormatTable(const std::vector<RateRow>& rows, size_t seeds) {
  std::string text = Sprintf(
      "fault rate | flashes: runs done failed-clearly WRONG other recovered retries"
      " | captures: runs done failed-clearly WRONG other retries   (%zu seeds)\n",
      seeds);
  for (const auto& r : rows) {
    text += Sprintf("%-10s | %15d %4d %14d %5d %5d %9d %7d | %16d %4d %14d %5d %5d %7d\n",
                    RateName(r.rate).c_str(), r.flash.runs, r.flash.completed,
                    r.flash.failed_clearly, r.flash.wrong_success, r.flash.other,
                    r.flash.recovered, r.flash.retries, r.capture.runs, r.capture.completed,
                    r.capture.failed_clearly, r.capture.wrong_success, r.capture.other,
                    r.capture.retries);
  }
  for (const auto& r : rows) {
    for (const auto& n : r.flash.notes) text += "  " + n + "\n";
    for (const auto& n : r.capture.notes) text += "  " + n + "\n";
  }
  return text;
}

}  // namespace quern::faults
