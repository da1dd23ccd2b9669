// The interrupt guard of the POSIX line readers (line_reader_posix.cpp), apart
// from the portable line_reader.h because it holds POSIX signal state.
#ifndef QUERN_CMD_QUERN_INTERRUPT_GUARD_POSIX_H_
#define QUERN_CMD_QUERN_INTERRUPT_GUARD_POSIX_H_

#include <signal.h>

namespace quern {

// Catches the interrupt key while a line is read by the readers of line_reader.h, so
// that the wait for a key ends (the read fails with "interrupt") instead of
// the process. Outside the waits for a key the interrupt is held back; one
// that comes after the last key of the line was read is not the reader's: it
// goes to the process's own handling (by default the end of the process) when
// the guard goes. An interrupt that the process ignores stays ignored, and the
// signal handling and mask of before come back when the guard goes. One guard
// at a time, on the thread that reads.
class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  bool active_ = false;
  struct sigaction old_action_ {};
  sigset_t old_mask_;
};

}  // namespace quern

#endif  // QUERN_CMD_QUERN_INTERRUPT_GUARD_POSIX_H_
