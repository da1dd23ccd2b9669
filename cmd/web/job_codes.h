// The numbers of the page's jobs (cmd/web/jobs.h) that cross into the page
// (cmd/web/web_api.h's events): a job's phases, the files it makes, and how
// a run or job ended. The page's copy is web/codes.js (a test reads both).
#ifndef QUERN_CMD_WEB_JOB_CODES_H_
#define QUERN_CMD_WEB_JOB_CODES_H_

#include <cstdint>

namespace quern::web {

// A run's outcome, the kind of its failure beside the exit status. Taken
// from the error that ended the run and the page's port call that failed,
// never from printed text.
inline constexpr int32_t kOutcomeOk = 0;
inline constexpr int32_t kOutcomeFailed = 1;        // any other error (the log tells)
inline constexpr int32_t kOutcomeUsage = 2;         // a command-line error
inline constexpr int32_t kOutcomeNoPort = 3;        // no port chosen
inline constexpr int32_t kOutcomePortRefused = 4;   // the port is busy or not allowed
inline constexpr int32_t kOutcomeNoAnswer = 5;      // "can't find receiver"
inline constexpr int32_t kOutcomeDisconnected = 6;  // the port vanished during the run
inline constexpr int32_t kOutcomeBadImage = 7;      // the image cannot be written as it is
inline constexpr int32_t kOutcomeCancelled = 8;     // the user pressed Cancel

// What a job is doing: each phase starts with its event and lasts until
// the next one or the job's end.
inline constexpr int32_t kPhaseIdentifying = 1;  // entering the monitor, reading what the receiver is
inline constexpr int32_t kPhaseBackingUp = 2;    // entering the monitor, saving the firmware
inline constexpr int32_t kPhaseWriting = 3;      // writing the image (and the reset after it)
inline constexpr int32_t kPhaseChecking = 4;     // entering the monitor, reading the firmware back
inline constexpr int32_t kPhaseRestarting = 5;   // the receiver's firmware is started again

// The files a job leaves in the file store.
inline constexpr int32_t kFileBackup = 1;    // the firmware saved before anything was written
inline constexpr int32_t kFileReadBack = 2;  // the firmware read back by a check

}  // namespace quern::web

#endif  // QUERN_CMD_WEB_JOB_CODES_H_
