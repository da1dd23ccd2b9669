// Trace files (sim/trace.h) through the file seam, for quern-sim and the
// page's simulated receiver.
#ifndef QUERN_CMD_QUERN_SIM_SIM_TRACE_FILE_H_
#define QUERN_CMD_QUERN_SIM_SIM_TRACE_FILE_H_

#include <string>

#include "base/error.h"
#include "sim/trace.h"

namespace quern::sim {

// Reads and parses a trace. Errors: the file's, or "PATH: trace line N: ...".
Result<Trace> ReadTraceFile(const std::string& path);

// Writes the trace, replacing the file completely or not at all.
Status WriteTraceFile(const std::string& path, const Trace& trace);

}  // namespace quern::sim

#endif  // QUERN_CMD_QUERN_SIM_SIM_TRACE_FILE_H_
