// The page's jobs: what a user of the page asks for (what is this receiver,
// back up its firmware, update it, check it against an image, judge an
// image), each run whole by the core on one connection and told to the page
// as events (phases, progress, the receiver's record, the files it made,
// the check's comparison, the image's verdict, the outcome) rather than as
// printed text. The page carries bytes and draws; cmd/web/web_api.h gives
// these to it as job_run and its imports. Built in every build, so that
// jobs_test.cpp runs them against the simulated receiver.
//
// A job's command line: the job's name, then quern's own options for the
// line (-d, -b, -p, -x, -debug; -dummy for a link with nothing behind it;
// -s, -f and -m are ignored), then the job's:
//   identify                         enter the monitor, read the
//                                    identification (the console's v and o),
//                                    restart the firmware if it was running
//   backup                           enter the monitor, save the firmware
//                                    into the backup file (BackupFileName)
//   update -image FILE [-backup] [-check]
//                                    judge FILE by the page's policy before
//                                    the port is opened; then enter the
//                                    monitor, with -backup save the backup
//                                    first (the write happens only when it
//                                    was saved), write FILE with progress,
//                                    with -check read it back and compare
//   check -image FILE                enter the monitor, read the firmware
//                                    back, compare it with FILE as dotx diff
//                                    does (its lines printed)
//   judge -image FILE                no port: what dotx info prints, and the
//                                    verdict
// identify leaves the receiver as it found it: one found running its
// firmware is started again ("Restarting the receiver's firmware...", the
// reset's wait), one found in its monitor stays there. The others end as
// quern's runs do: a backup or a check leaves it in its monitor (the same
// lines as quern -s), a write ends with its own reset.
//
// Output and errors as quern's: the same lines for the same steps (backup
// prints what quern -s NAME prints, update what quern [-s BACKUP] -f IMAGE
// prints, a refused image "Loading .X format firmware from 'IMAGE'..." and
// the refusal), a command-line error reported as quern reports it (status
// 2), a fatal error as quern's fatal report on the error stream (status 1).
#ifndef QUERN_CMD_WEB_JOBS_H_
#define QUERN_CMD_WEB_JOBS_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cmd/quern/quern_main.h"
#include "cmd/web/job_codes.h"
#include "dotx/dotx.h"
#include "monitor/identification.h"

namespace quern::web {

// dotx diff's comparison of an image (A) with the firmware read back (B):
// bytes both hold that differ, the first address where they differ (0 when
// none do), bytes only A holds, bytes only B holds.
struct Comparison {
  uint64_t differ = 0;
  uint64_t first = 0;
  uint64_t only_a = 0;
  uint64_t only_b = 0;
  friend bool operator==(const Comparison&, const Comparison&) = default;
};

// What a job tells as it goes. Every job ends with one Outcome, last.
class JobEvents {
 public:
  virtual ~JobEvents() = default;
  virtual void Phase(int32_t phase) = 0;  // kPhase*
  // Bytes of the phase's transfer done, of its total: a backup's or a
  // check's segments read, a write's bytes sent with the record about to go.
  virtual void Progress(uint64_t done, uint64_t total) = 0;
  // The receiver's identification (ReceiverRecordJson), once it is read.
  virtual void Record(const std::string& json) = 0;
  // A file the job completed in the file store (kFile*): its name and bytes.
  virtual void File(int32_t which, const std::string& name, std::span<const uint8_t> bytes) = 0;
  virtual void Compared(const Comparison& comparison) = 0;
  // The image's verdict; `writable`: the page's policy lets it be written.
  virtual void Verdict(const ImageVerdict& verdict, bool writable) = 0;
  virtual void Outcome(int status, int32_t kind) = 0;  // exit status, kOutcome*
};

struct JobEnv {
  ProgramEnv& program;  // output, port opener, sleeper, clock
  JobEvents& events;
  // The code of the page's port call that failed during the job
  // (base/web_codes.h kPort*), or 0; empty: none ever fails so.
  std::function<int32_t()> port_failure;
  // The folder of the job's files: "" (the page's file store), or a folder
  // that names are taken in ("DIR/NAME").
  std::string folder;
};

// Runs a job (argv: its name first, see above) and returns its exit status
// (0 done, 1 fatal error, 2 command-line error), after its Outcome event.
int RunJob(const std::vector<std::string>& argv, JobEnv& env);

// The backup's file name: backup-SERIAL-vVERSION-YYYY-MM-DD.X from the
// receiver's serial text (trimmed of spaces; its number when the text is
// empty), its firmware version and the local date at `when`; every run of
// characters other than letters, digits, '.' and '_' within SERIAL and
// VERSION becomes one '_'. "_" goes before a name equal to `image_name`
// (the image about to be written), so that the two never share a file.
std::string BackupFileName(const ReceiverInfo& info, std::time_t when,
                           const std::string& image_name = "");

// The read-back file of a check against `image_name`: "check.X", or
// "check-readback.X" when the image has that name.
std::string ReadBackFileName(const std::string& image_name);

// The kind of a run's outcome (kOutcome*): the page's port call that failed
// tells the port's troubles; an image programming cannot take is a format
// error; a receiver that never answered leaves the run unconnected.
int32_t OutcomeKind(int status, const RunEvents& events, int32_t port_failure);

}  // namespace quern::web

#endif  // QUERN_CMD_WEB_JOBS_H_
