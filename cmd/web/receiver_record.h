// What the receiver is, for the page: the identification that the
// console's v and o print, as a JSON record (cmd/web/web_api.h states its
// fields), and the run that reads it.
#ifndef QUERN_CMD_WEB_RECEIVER_RECORD_H_
#define QUERN_CMD_WEB_RECEIVER_RECORD_H_

#include <string>
#include <vector>

#include "cmd/quern/quern_main.h"
#include "monitor/monitor.h"

namespace quern::web {

// The record of `info`, with the texts as v and o print them; every byte of
// the receiver's texts outside printable ASCII is escaped as the character
// of that code.
std::string ReceiverRecordJson(const ReceiverInfo& info, bool found_in_normal_mode);

// quern's command line (program name first; -s, -f and -m are ignored):
// connects as every run does, enters the monitor, reads the identification
// and gives its record to the page (receiver_record), then resets a receiver
// found running its firmware back into it. Returns the exit status as
// QuernMain does, telling `events` how it ended.
int IdentifyReceiver(const std::vector<std::string>& argv, ProgramEnv& env, RunEvents& events);

}  // namespace quern::web

#endif  // QUERN_CMD_WEB_RECEIVER_RECORD_H_
