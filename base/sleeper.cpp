/*
 * Sleeps by blocking the calling thread; SystemSleeper builds its one shared RealSleeper on first
 * use.
 */
#include "base/sleeper.h"

#include <chrono>
#include <thread>

namespace quern {

void RealSleeper::SleepMs(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Sleeper& SystemSleeper() {
  static RealSleeper sleeper;
  return sleeper;
}

}  // namespace quern
