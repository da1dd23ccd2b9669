// What quern does once it has a Receiver: enter monitor mode, then run the
// console (-m), or save the firmware to a file (-s) and/or write a file into
// the receiver (-f), and close the device at the normal end.
#ifndef QUERN_CMD_QUERN_RUN_FLOW_H_
#define QUERN_CMD_QUERN_RUN_FLOW_H_

#include <functional>
#include <memory>

#include "base/error.h"
#include "base/output.h"
#include "base/sleeper.h"
#include "cmd/quern/line_reader.h"
#include "cmd/quern/options.h"
#include "monitor/receiver.h"
#include "monitor/transfer.h"

namespace quern {

using LineReaderOpener = std::function<Result<std::unique_ptr<LineReader>>()>;

struct RunFlowEnv {
  Output& out;   // standard output
  Output& err;   // standard error
  Sleeper& sleeper;
  LineReaderOpener open_line_reader;  // called only for -m
  ProgressHook progress;              // a write's progress as numbers (may be empty)
};

// Runs the flow over `receiver` (connected, or the dummy link: the flow runs
// the same either way and never looks at options.dummy). Returns the exit status of a normal end (0; 2 when the
// console's line editor cannot be started, after its error went to `err`),
// or the error that the front end must report as fatal. The monitor's
// Close runs only at a normal end. After a fatal error it is skipped, and
// the device is released anyway: the receiver owns its port and is destroyed
// as this function returns, before the caller reports the error.
// -m ignores -s and -f; -s runs before -f; the output file is touched only
// after a capture succeeded.
Result<int> RunFlow(std::unique_ptr<Receiver> receiver, const QuernOptions& options,
                    RunFlowEnv& env);

}  // namespace quern

#endif  // QUERN_CMD_QUERN_RUN_FLOW_H_
