// StreamLineReader over a pipe, and the interrupt guard of the readers.
#include "cmd/quern/line_reader.h"
#include "cmd/quern/interrupt_guard_posix.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace quern {
namespace {

TEST(StreamLineReaderTest, LinesWithoutEchoThenEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "u 0 1\r\n\n  q now\nlast";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fds[1]);
  FILE* in = fdopen(fds[0], "r");
  StringOutput out;
  StreamLineReader reader(in, out, "> ");
  for (const char* expected : {"u 0 1", "", "  q now", "last"}) {
    auto line = reader.ReadLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, expected);
  }
  auto end = reader.ReadLine();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().IsEof());
  EXPECT_EQ(out.text(), "> > > > > ");
  fclose(in);
}

volatile sig_atomic_t g_process_interrupts = 0;
void CountInterrupt(int) { g_process_interrupts = g_process_interrupts + 1; }

// The process's own interrupt handling, for the life of a test.
class ProcessInterruptHandling {
 public:
  explicit ProcessInterruptHandling(void (*handler)(int)) {
    g_process_interrupts = 0;
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_);
  }
  ~ProcessInterruptHandling() { sigaction(SIGINT, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

bool InterruptBlocked() {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGINT) == 1;
}

// Ctrl-C pressed after the last key of a line was read, while the reader is
// still finishing the line: the guard holds it back, and it went to the
// guard's own handler when the guard lifted the mask, so nobody saw it.
TEST(InterruptGuardTest, InterruptAfterLastKeyIsNotLost) {
  ProcessInterruptHandling handling(CountInterrupt);
  {
    InterruptGuard guard;
    EXPECT_TRUE(InterruptBlocked());
    raise(SIGINT);
    EXPECT_EQ(g_process_interrupts, 0);
  }
  EXPECT_EQ(g_process_interrupts, 1);
  EXPECT_FALSE(InterruptBlocked());
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, &CountInterrupt);
}

TEST(InterruptGuardTest, IgnoredInterruptStaysIgnored) {
  ProcessInterruptHandling handling(SIG_IGN);
  {
    InterruptGuard guard;
    EXPECT_FALSE(InterruptBlocked());
    raise(SIGINT);  // would end the test program if it were not ignored
  }
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace quern
