// What the receiver is, for the page: the identification that the
// console's v and o print, as a JSON record (cmd/web/web_api.h states its
// fields; the identify job, cmd/web/jobs.h, gives it).
#ifndef QUERN_CMD_WEB_RECEIVER_RECORD_H_
#define QUERN_CMD_WEB_RECEIVER_RECORD_H_

#include <string>
#include <vector>

#include "monitor/monitor.h"

namespace quern::web {

// The record of `info`, with the texts as v and o print them; every byte of
// the receiver's texts outside printable ASCII is escaped as the character
// of that code.
std::string ReceiverRecordJson(const ReceiverInfo& info, bool found_in_normal_mode);

}  // namespace quern::web

#endif  // QUERN_CMD_WEB_RECEIVER_RECORD_H_
