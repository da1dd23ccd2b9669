// The console's plain-line reader on a Windows pipe (under wine here).
#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cmd/quern/line_reader.h"

#include <windows.h>

namespace quern {
namespace {

TEST(WindowsLineReaderTest, PipedInputGivesPlainLines) {
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  // Windows line ends, an empty line, and a last line without a line end.
  const std::string input = "d 80000 41\r\n\nq\nlast";
  DWORD put = 0;
  ASSERT_TRUE(::WriteFile(write_end, input.data(), static_cast<DWORD>(input.size()), &put, nullptr));
  ::CloseHandle(write_end);
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(read_end), _O_RDONLY | _O_BINARY);
  ASSERT_GE(fd, 0);
  std::FILE* in = ::_fdopen(fd, "rb");
  ASSERT_NE(in, nullptr);

  StringOutput out;
  StreamLineReader reader(in, out, "> ");
  for (const char* want : {"d 80000 41", "", "q", "last"}) {
    auto line = reader.ReadLine();
    ASSERT_TRUE(line) << line.error().text();
    EXPECT_EQ(*line, want);
  }
  auto end = reader.ReadLine();
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().IsEof());
  EXPECT_EQ(out.text(), "> > > > > ");
  std::fclose(in);
}

}  // namespace
}  // namespace quern
