// The calendar in the browser: the page's time zone, asked of the page for
// the instant (the module itself knows only UTC).
#include "base/local_time.h"
#include "base/web_imports.h"

namespace quern {

std::tm LocalTime(std::time_t when) {
  const int32_t offset_min = web::local_offset_min(static_cast<double>(when) * 1000.0);
  const std::time_t local = when + static_cast<std::time_t>(offset_min) * 60;
  std::tm tm{};
  if (::gmtime_r(&local, &tm) == nullptr) return std::tm{};
  return tm;
}

}  // namespace quern
