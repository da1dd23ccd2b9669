// dotx convert against srecord's srec_cat and srec_info, run through the
// test kit's processes, where srecord is installed.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/output.h"
#include "cmd/dotx/dotx_cmd.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;

// srec_cat (Debian's srecord) is the field's converter: dotx must give the
// same data and start address in every direction.
class SrecCatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srec_cat_ = kit::FindProgram("srec_cat");
    srec_info_ = kit::FindProgram("srec_info");
    if (srec_cat_.empty() || srec_info_.empty()) {
      GTEST_SKIP() << "srec_cat is not installed (Debian package srecord); not compared";
    }
    ASSERT_FALSE(dir_.empty());
    // 3000 bytes at 0xFFF0 (across a 64 KiB boundary) and 100 at 0x20000.
    Bytes a(3000), b(100);
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + i / 256);
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    SaveBytes("a.bin", a);
    SaveBytes("b.bin", b);
  }
  std::string SaveBytes(const std::string& name, const Bytes& bytes) {
    std::string path = dir_ + "/" + name;
    EXPECT_TRUE(kit::WriteFileBytes(path, bytes).has_value());
    return path;
  }
  int Run(std::vector<std::string> args) {
    out_.Clear();
    err_.Clear();
    MemoryReader no_input({});
    return RunDotx(args, no_input, out_, err_);
  }
  static std::string Text(const std::string& path) { return kit::FileText(path); }
  // Runs a program of srecord in the test's folder; its output, or nothing
  // unless it exits 0.
  std::optional<std::string> Srecord(const std::string& program, const std::string& args) {
    kit::SpawnOptions options;
    options.argv = {program};
    for (size_t at = 0; at < args.size();) {
      size_t end = args.find(' ', at);
      if (end == std::string::npos) end = args.size();
      if (end > at) options.argv.push_back(args.substr(at, end - at));
      at = end + 1;
    }
    options.cwd = dir_;
    auto ran = kit::RunToEnd(options, dir_, 60000);
    if (!ran || ran->timed_out || !ran->exit.exited || ran->exit.code != 0) return std::nullopt;
    return ran->out;
  }
  // Runs srec_cat with these (space-separated) arguments; true when it exits 0.
  bool SrecCat(const std::string& srec_cat_args) {
    return Srecord(srec_cat_, srec_cat_args.substr(std::string("srec_cat ").size())).has_value();
  }
  // srec_cat's reading of a file: its data as binary from the lowest address,
  // and its start address as srec_info gives it.
  std::pair<std::string, std::string> Judge(const std::string& name, const std::string& format) {
    EXPECT_TRUE(SrecCat("srec_cat " + name + " " + format + " -offset -0xFFF0 -o judged.bin -binary"));
    auto info = Srecord(srec_info_, name + " " + format);
    EXPECT_TRUE(info);
    std::string start;
    const std::string label = "Execution Start Address: ";
    if (size_t at = info ? info->find(label) : std::string::npos; at != std::string::npos) {
      start = info->substr(at + label.size(), info->find('\n', at) - at - label.size()) + "\n";
    }
    return {Text(dir_ + "/judged.bin"), start};
  }

  kit::ScratchDir scratch_{"srec"};
  std::string dir_ = scratch_.path();
  StringOutput out_;
  StringOutput err_;
  std::string srec_cat_;
  std::string srec_info_;
};

TEST_F(SrecCatTest, EveryDirectionGivesSrecCatsDataAndStart) {
  const std::string both =
      "srec_cat a.bin -binary -offset 0xFFF0 b.bin -binary -offset 0x20000 "
      "-execution-start-address 0x12345 -o ";
  ASSERT_TRUE(SrecCat(both + "ref.hex -intel"));
  ASSERT_TRUE(SrecCat(both + "ref.srec -motorola"));
  const auto want = Judge("ref.hex", "-intel");
  ASSERT_EQ(want.second, "00012345\n");
  ASSERT_EQ(Judge("ref.srec", "-motorola"), want);

  struct Case {
    const char* in;
    const char* out;
    const char* judge_as;
  } cases[] = {
      {"ref.hex", "d1.srec", "-motorola"}, {"ref.srec", "d2.hex", "-intel"},
      {"ref.hex", "d3.hex", "-intel"},     {"ref.srec", "d4.s37", "-motorola"},
      {"ref.hex", "d5.X", nullptr},        {"d5.X", "d6.hex", "-intel"},
      {"d5.X", "d7.mot", "-motorola"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    std::vector<std::string> args = {"convert", dir_ + "/" + c.in, dir_ + "/" + c.out};
    if (std::string(c.out).ends_with(".X")) args.insert(args.begin() + 1, "-set-checksums");
    ASSERT_EQ(Run(args), 0) << err_.text();
    if (c.judge_as == nullptr) continue;
    auto got = Judge(c.out, c.judge_as);
    if (std::string(c.in).ends_with(".X")) {
      // The .X writer put both blocks' checksum words right: only those
      // 4-byte words may differ.
      ASSERT_EQ(got.first.size(), want.first.size());
      size_t differing = 0;
      for (size_t i = 0; i < want.first.size(); ++i) differing += got.first[i] != want.first[i];
      EXPECT_LE(differing, 8u);
      EXPECT_EQ(got.second, want.second);
    } else {
      EXPECT_EQ(got, want);
    }
  }

  // Raw binary both ways: srec_cat fills the gap with zeros.
  ASSERT_EQ(Run({"convert", "-fill", "0", dir_ + "/ref.hex", dir_ + "/d8.bin"}), 0) << err_.text();
  EXPECT_EQ(Text(dir_ + "/d8.bin"), want.first);
  ASSERT_EQ(Run({"convert", "-base", "0xFFF0", dir_ + "/d8.bin", dir_ + "/d9.hex"}), 0);
  ASSERT_TRUE(SrecCat("srec_cat d8.bin -binary -offset 0xFFF0 -o ref9.hex -intel"));
  EXPECT_EQ(Judge("d9.hex", "-intel").first, Judge("ref9.hex", "-intel").first);
}

}  // namespace
}  // namespace quern
