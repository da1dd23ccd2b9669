// Sleeping in the browser: the page resolves a timer and the module waits on
// it (an async import, base/web_imports.h), so the page stays live meanwhile.
#include <algorithm>

#include "base/sleeper.h"
#include "base/web_imports.h"

namespace quern {

void RealSleeper::SleepMs(int64_t ms) {
  // A very long sleep is several timers: the import takes 32-bit times.
  constexpr int64_t kLongest = 1 << 30;
  while (ms > 0) {
    const int64_t now = std::min(ms, kLongest);
    web::sleep_ms(static_cast<int32_t>(now));
    ms -= now;
  }
}

Sleeper& SystemSleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace quern
