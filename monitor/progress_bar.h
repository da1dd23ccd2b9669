// The console's progress line for a firmware write, redrawn in place: what
// the command line shows of ProgramReceiver's progress. The transfer reports
// numbers (RecordProgress, transfer.h); a front end draws them, this bar or
// its own.
#ifndef QUERN_MONITOR_PROGRESS_BAR_H_
#define QUERN_MONITOR_PROGRESS_BAR_H_

#include <cstdint>
#include <string>

namespace quern {

// The progress line printed before a record is written: "$%08X  (%0.2f%%) %s\r"
// with the record's address, 100 * sent / total and the bar: 50 cells of
// U+2588 for what is done, one partial cell in eighths (U+258F to U+2588),
// dashes for the rest. At 100 % the bar is 50 full cells and a one-eighth
// cell. A total of 0 counts as 0 %.
std::string ProgressLine(uint32_t addr, uint64_t sent, uint64_t total);

}  // namespace quern

#endif  // QUERN_MONITOR_PROGRESS_BAR_H_
