// StreamLineReader over a pipe.
#include "cmd/quern/line_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

namespace quern {
namespace {

TEST(StreamLineReaderTest, LinesWithoutEchoThenEndOfInput) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string input = "u 0 1\r\n\n  q now\nlast";
  ASSERT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // With the write end closed, the read after "last" reports the end of input; left open, that
  // read would wait for more bytes and the test would hang.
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
  // Five prompts for four lines: the call that finds the end of input has already written its
  // prompt.
  EXPECT_EQ(out.text(), "> > > > > ");
  fclose(in);
}

}  // namespace
}  // namespace quern
