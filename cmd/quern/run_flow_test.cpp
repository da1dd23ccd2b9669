// The whole program in-process (QuernMain) against the simulated receiver on
// a scripted line, on every system (link following, which POSIX systems do:
// run_flow_posix_test.cpp).
#include "cmd/quern/run_flow_test_fixture.h"

namespace quern::run_flow_test {
namespace {

TEST_F(RunFlowTest, VersionIgnoresEverythingElse) {
  // The missing device, the console and the save are all requested, yet the line is never opened.
  EXPECT_EQ(Run({"-d", "/nonexistent", "-v", "-m", "-s", Path("out.X")}), 0);
  EXPECT_EQ(out_.text(),
            "quern - Trimble 4000 Firmware Quern v1.0.0\n"
            "Written by the quern developers; free to use, share and change.\n");
  EXPECT_EQ(err_.text(), "");
  EXPECT_TRUE(line_.opens().empty());
}

TEST_F(RunFlowTest, HelpAndCommandLineErrorsTouchNothing) {
  EXPECT_EQ(Run({"-v", "-h"}), 0);
  EXPECT_EQ(err_.text(), UsageText("quern"));
  err_.Clear();
  // The whole command line is parsed before any option acts: -v comes first, but the bad value
  // after it still gives status 2 and no version text.
  EXPECT_EQ(Run({"-v", "-x=maybe"}), 2);
  EXPECT_EQ(err_.text(), "invalid boolean value \"maybe\" for -x: parse error\n" +
                             UsageText("quern"));
  EXPECT_EQ(out_.text(), "");
  EXPECT_TRUE(line_.opens().empty());
}

TEST_F(RunFlowTest, FatalReportCarriesLocalTimeAndTheErrorText) {
  EXPECT_EQ(Run({"-p", "bogus"}), 1);
  // The exact stamp can be compared because the fixture gives the program a fixed clock.
  EXPECT_EQ(err_.text(), Stamp() + " unrecognized parity setting\n");
  EXPECT_TRUE(line_.opens().empty());
}

TEST_F(RunFlowTest, DummyModeNeedsNoDeviceNorParity) {
  // The same parity that is fatal in the test above passes here, because dummy mode sets up no
  // line.
  EXPECT_EQ(Run({"-dummy", "-p", "bogus", "-x"}), 0);
  EXPECT_EQ(out_.text(), "Monitor dummy mode active.\n");
  EXPECT_EQ(err_.text(), "");
  EXPECT_TRUE(line_.opens().empty());
  EXPECT_TRUE(line_.writes().empty());
}

TEST_F(RunFlowTest, DummyConsole) {
  console_lines_ = {"d 80000 1", "q"};
  EXPECT_EQ(Run({"-dummy", "-m"}), 0);
  EXPECT_EQ(out_.text(),
            "Monitor dummy mode active.\n"
            "\nenter command: \n"
            "download byte data to target memory\nstart address: 00080000 number of bytes: 1\n"
            "\nenter command: \n");
}

TEST_F(RunFlowTest, LineEditorThatCannotStartEndsWithStatus2AfterClosing) {
  editor_error_ = "can't start the line editor";
  EXPECT_EQ(Run({"-d", "/dev/sim", "-m"}), 2);
  EXPECT_EQ(err_.text(), "can't start the line editor\n");
  // Every open is matched by an explicit Close, so the early return for a missing editor closes
  // the monitor too.
  EXPECT_EQ(line_.closes(), static_cast<int>(line_.opens().size()));
}

TEST_F(RunFlowTest, NoModeOptionEntersMonitorAndCloses) {
  EXPECT_EQ(Run({"-d", "/dev/sim"}), 0) << err_.text();
  // Ending the run releases the port but leaves the receiver in monitor mode.
  EXPECT_EQ(sim_.mode(), sim::Mode::kMonitor);
  EXPECT_NE(out_.text().find("Monitor mode active.\n"), std::string::npos);
  EXPECT_EQ(line_.closes(), static_cast<int>(line_.opens().size()));
}

TEST_F(RunFlowTest, ConsoleOptionIgnoresSaveAndWrite) {
  console_lines_ = {"x"};
  // in.X does not exist, so an attempted write would have ended with status 1, and an attempted
  // save would have left out.X in the folder.
  EXPECT_EQ(Run({"-d", "/dev/sim", "-m", "-s", Path("out.X"), "-f", Path("in.X")}), 0);
  EXPECT_TRUE(out_.text().ends_with("Monitor mode active.\n\nenter command: \n"))
      << out_.text();
  EXPECT_TRUE(FolderHoldsOnly({}));
}

TEST_F(RunFlowTest, FatalDumpEndsWithoutClosing) {
  // After "r" the receiver is no longer in monitor mode, so the "u" that follows fails and ends
  // the console with an error.
  console_lines_ = {"r", "u 0 1"};
  EXPECT_EQ(Run({"-d", "/dev/sim", "-m"}), 1);
  EXPECT_EQ(err_.text(), Stamp() + " receiver not in monitor\n");
  // The error return skips the monitor's Close, which leaves one open without its explicit close.
  // The count of live ports below shows that the port object was destroyed all the same.
  EXPECT_EQ(line_.closes(), static_cast<int>(line_.opens().size()) - 1);
  // Yet the device was released with the receiver, before the report.
  EXPECT_EQ(err_.live_at_first_write, 0);
}

TEST_F(RunFlowTest, SaveThenWriteTheSameFile) {
  const std::string file = Path("fw.X");
  // -f stands before -s, and the file does not exist yet: the run can succeed only if the save
  // goes first.
  EXPECT_EQ(Run({"-d", "/dev/sim", "-f", file, "-s", file}), 0) << err_.text();
  std::string text = out_.text();
  size_t saving = text.find("Saving .X format firmware to '" + file + "'...\n");
  size_t loading = text.find("Loading .X format firmware from '" + file + "'...\n");
  ASSERT_NE(saving, std::string::npos);
  ASSERT_NE(loading, std::string::npos);
  EXPECT_LT(saving, loading);
  EXPECT_NE(text.find("Rebooting receiver.\n"), std::string::npos);
  // The file is the receiver's firmware.
  DotXFile image = sim_.SaveFirmware();
  auto bytes = Contents(file);
  MemoryReader reader(bytes);
  auto read = ReadDotX(reader);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_EQ(read->Blocks.size(), 4u);
  // The saved file holds two blocks ahead of the firmware's own two, so its blocks 2 and 3 are
  // compared with blocks 0 and 1 of the simulator's image.
  EXPECT_EQ(read->Blocks[2].Bytes, image.Blocks[0].Bytes);
  EXPECT_EQ(read->Blocks[3].Bytes, image.Blocks[1].Bytes);
  EXPECT_TRUE(FolderHoldsOnly({"fw.X"}));
}

TEST_F(RunFlowTest, FailedCaptureLeavesTheExistingFileAlone) {
  // Code segment 1 ending before it starts cannot be captured.
  sim_.WriteMemory(0x1F0, std::vector<uint8_t>{0, 0, 0x10, 0, 0, 0, 0x01, 0});
  const std::string file = Path("keep.X");
  WriteFile(file, {1, 2, 3});
  EXPECT_EQ(Run({"-d", "/dev/sim", "-s", file, "-f", Path("never.X")}), 1);
  EXPECT_TRUE(err_.text().starts_with(Stamp() + " ")) << err_.text();
  // The failed save ends the run before -f is looked at; never.X is not even announced.
  EXPECT_EQ(out_.text().find("Loading"), std::string::npos);
  EXPECT_EQ(Contents(file), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(FolderHoldsOnly({"keep.X"}));
}

TEST_F(RunFlowTest, InputFileErrorsAreFatalAfterMonitorMode) {
  EXPECT_EQ(Run({"-d", "/dev/sim", "-f", Path("missing.X")}), 1);
  // The expected text comes from reading the same missing path here, so the test does not depend
  // on one system's wording.
  EXPECT_EQ(err_.text(),
            Stamp() + " " + ReadWholeFile(Path("missing.X")).error().text() + "\n");
  EXPECT_EQ(sim_.mode(), sim::Mode::kMonitor);

  // Output and simulator carry over between runs of one test, so the first report must be cleared
  // before the second is compared whole. The second run starts with the receiver already in
  // monitor mode.
  err_.Clear();
  std::vector<uint8_t> bad(64, 0);
  bad[1] = 0x05;
  WriteFile(Path("bad.X"), bad);
  EXPECT_EQ(Run({"-d", "/dev/sim", "-f", Path("bad.X")}), 1);
  EXPECT_EQ(err_.text(), Stamp() + " bad header magic\n");
}

// The receiver's bus has 24 address lines: bytes at 01000008 would land on
// 000008, over the image's own. Refused after the file is read, before the
// first write request: nothing written, no reset, the monitor left as it is.
TEST_F(RunFlowTest, BytesPastTheReceiversMemoryAreRefusedBeforeAnythingIsWritten) {
  const std::vector<uint8_t> low(16, 0x55);
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, size_t>> blocks;  // address, size
    std::string error;
  } cases[] = {
      {"4 bytes at 01000008", {{0, 16}, {0x01000008, 4}},
       "block 1 (01000008-0100000B) holds bytes past the receiver's memory, which ends at 00FFFFFF"},
      {"a block running on past 00FFFFFF", {{0xFFFFF0, 32}},
       "block 0 (00FFFFF0-0100000F) holds bytes past the receiver's memory, which ends at 00FFFFFF"},
      {"a first record at 01000000 (one address bit flipped)", {{0x01000000, 300}},
       "block 0 (01000000-0100012B) holds bytes past the receiver's memory, which ends at 00FFFFFF"},
      {"a short address 0", {{0, 5}, {0x1000, 16}},
       "image has only 5 bytes at address 0; programming needs at least 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.WriteMemory(0, low);
    sim_.WriteMemory(0xFFFFF0, low);
    DotXFile image = NewDotX();
    for (auto [addr, n] : c.blocks) image.AddBlock(addr, std::vector<uint8_t>(n, 0xAA));
    ASSERT_TRUE(kit::WriteImageFile(image, Path("fw.X")));
    out_.Clear();
    err_.Clear();
    EXPECT_EQ(Run({"-d", "/dev/sim", "-f", Path("fw.X")}), 1);
    EXPECT_EQ(err_.text(), Stamp() + " " + c.error + "\n");
    EXPECT_TRUE(out_.text().ends_with("Loading .X format firmware from '" + Path("fw.X") + "'...\n"))
        << out_.text();
    EXPECT_EQ(sim_.ReadMemory(0, 16), low);
    EXPECT_EQ(sim_.ReadMemory(0xFFFFF0, 16), low);
    EXPECT_EQ(sim_.mode(), sim::Mode::kMonitor);
  }
}

// The command line writes a file's bytes as they are, a checksum word that
// does not match its block included (the page refuses such an image).
TEST_F(RunFlowTest, StaleChecksumWordIsWrittenUnchanged) {
  DotXFile image = NewDotX();
  image.AddBlock(0x1000, std::vector<uint8_t>(64, 0x11));
  ASSERT_TRUE(kit::WriteImageFile(image, Path("stale.X")));
  std::vector<uint8_t> file = Contents(Path("stale.X"));
  ASSERT_EQ(file.size(), 28u + 8 + 64);
  file[28 + 8] ^= 0xFF;  // a summed byte: the stored word is stale now
  WriteFile(Path("stale.X"), file);
  EXPECT_EQ(Run({"-d", "/dev/sim", "-f", Path("stale.X")}), 0) << err_.text();
  EXPECT_EQ(sim_.ReadMemory(0x1000, 64), std::vector<uint8_t>(file.begin() + 36, file.end()));
  EXPECT_NE(out_.text().find("Done. 64 bytes written.\n"), std::string::npos) << out_.text();
}

}  // namespace
}  // namespace quern::run_flow_test
