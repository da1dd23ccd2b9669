// The seam in front of sleeping, so that a test of a reset's 2-second wait or
// of dummy-mode pacing runs in microseconds.
#ifndef QUERN_BASE_SLEEPER_H_
#define QUERN_BASE_SLEEPER_H_

#include <cstdint>

namespace quern {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps for the given number of milliseconds (0 or less: returns at once).
  virtual void SleepMs(int64_t ms) = 0;
};

// Really sleeps.
class RealSleeper : public Sleeper {
 public:
  void SleepMs(int64_t ms) override;
};

// The process-wide real sleeper.
Sleeper& SystemSleeper();

// Does not sleep; adds up what it was asked for.
class FakeSleeper : public Sleeper {
 public:
  void SleepMs(int64_t ms) override {
    total_ms_ += ms;
    ++calls_;
  }
  int64_t total_ms() const { return total_ms_; }
  int calls() const { return calls_; }

 private:
  int64_t total_ms_ = 0;
  int calls_ = 0;
};

}  // namespace quern

#endif  // QUERN_BASE_SLEEPER_H_
