#include "base/local_time.h"

namespace quern {

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  // The C runtime's own thread-safe form; its arguments are the other way round.
  if (::localtime_s(&local, &when) != 0) return std::tm{};
  return local;
}

}  // namespace quern
