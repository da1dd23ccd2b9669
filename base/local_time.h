// The seam in front of the calendar in the user's time zone, for the time
// stamp of the fatal report.
#ifndef QUERN_BASE_LOCAL_TIME_H_
#define QUERN_BASE_LOCAL_TIME_H_

#include <ctime>

namespace quern {

// `when` broken down in the local time zone. A time the system cannot
// convert gives the zeroed std::tm.
std::tm LocalTime(std::time_t when);

}  // namespace quern

#endif  // QUERN_BASE_LOCAL_TIME_H_
