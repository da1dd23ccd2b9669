// The simulated receiver's protocol engine, fed framed bytes directly.
#include "sim/sim_receiver.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quern::sim {
namespace {

constexpr uint8_t kAck = 0x06;
const HostSetting kUser = {38400, kParityNone, true};
const HostSetting kSlow = {9600, kParityNone, true};
const HostSetting kFast = {38400, kParityOdd, true};

std::vector<uint8_t> Packet(uint8_t command, std::vector<uint8_t> data = {}) {
  return FramePacket(0, command, data);
}

std::vector<uint8_t> ReadRequest(uint32_t addr, uint8_t n) {
  return Packet(0x82, {uint8_t(addr >> 24), uint8_t(addr >> 16), uint8_t(addr >> 8), uint8_t(addr), n});
}

std::vector<uint8_t> WriteRequest(uint32_t addr, std::vector<uint8_t> bytes) {
  std::vector<uint8_t> d = {uint8_t(addr >> 8), uint8_t(addr), uint8_t(addr >> 24), uint8_t(addr >> 16)};
  d.insert(d.end(), bytes.begin(), bytes.end());
  return Packet(0x80, d);
}

// All answer bytes, concatenated; fails the test if any answer is delayed.
std::vector<uint8_t> Now(const std::vector<Answer>& answers) {
  std::vector<uint8_t> all;
  for (const auto& a : answers) {
    EXPECT_EQ(a.delay_ms, 0);
    all.insert(all.end(), a.bytes.begin(), a.bytes.end());
  }
  return all;
}

SimConfig SmallConfig() {
  SimConfig c;
  c.code1_size = 0x1000;
  c.code2_size = 0x800;
  return c;
}

// Drives the engine with a running clock.
struct Host {
  SimReceiver& sim;
  int64_t now = 0;
  std::vector<uint8_t> Send(const std::vector<uint8_t>& bytes, const HostSetting& at) {
    now += 10;
    return Now(sim.Feed(bytes, at, now));
  }
  // Mode change, then the line-speed command: ends in the monitor at 38400 odd.
  void IntoFastMonitor() {
    ASSERT_EQ(Send(Packet(0x87, {0x57}), kUser), std::vector<uint8_t>{kAck});
    ASSERT_EQ(Send(Packet(0x86, {0x00, 0x0E}), kSlow), std::vector<uint8_t>{kAck});
  }
};

TEST(SimReceiverTest, NormalFirmwareAnswersEnqQueriesAndUnknownRequests) {
  SimReceiver sim(SmallConfig());
  Host host{sim};
  std::vector<uint8_t> clear(249, 0);
  clear.push_back(0x05);  // the host clears the line, then sends ENQ
  EXPECT_EQ(host.Send(clear, kUser), std::vector<uint8_t>{kAck});

  auto serial = host.Send(Packet(0x06), kUser);
  ASSERT_EQ(serial.size(), 45u + 6);
  EXPECT_EQ(serial, FramePacket(0, 0x07, sim.RuntimeConfigData()));
  EXPECT_EQ(std::string(serial.begin() + 4, serial.begin() + 12), "22012345");
  EXPECT_EQ(std::string(serial.begin() + 30, serial.begin() + 35), "00150");

  auto options = host.Send(Packet(0x4A), kUser);
  ASSERT_EQ(options.size(), 45u + 6);
  EXPECT_EQ(options[2], 0x4B);

  // The mode probe reads memory: the normal firmware answers another code.
  EXPECT_EQ(host.Send(ReadRequest(0x80000, 2), kUser), FramePacket(0, kNrmReplyUnknown, std::vector<uint8_t>{0x82}));
  EXPECT_EQ(sim.mode(), Mode::kNormal);
}

TEST(SimReceiverTest, ListensOnlyAtItsSetting) {
  SimReceiver sim(SmallConfig());
  Host host{sim};
  const std::vector<uint8_t> enq = {0x05};
  // The normal firmware at 38400 none: fast and slow are noise.
  EXPECT_TRUE(host.Send(enq, kFast).empty());
  EXPECT_TRUE(host.Send(enq, kSlow).empty());
  EXPECT_TRUE(host.Send(enq, HostSetting{38400, kParityEven, true}).empty());
  EXPECT_EQ(host.Send(enq, kUser), std::vector<uint8_t>{kAck});
  // On a pty a stale PARODD is not held against a host at no parity.
  EXPECT_EQ(host.Send(enq, HostSetting::FromPty(38400, true)), std::vector<uint8_t>{kAck});

  host.IntoFastMonitor();
  EXPECT_EQ(sim.listen(), kMonitorFast);
  EXPECT_TRUE(host.Send(enq, kUser).empty());
  EXPECT_TRUE(host.Send(enq, HostSetting::FromPty(38400, false)).empty());
  EXPECT_EQ(host.Send(enq, HostSetting::FromPty(38400, true)), std::vector<uint8_t>{kAck});
  EXPECT_EQ(host.Send(enq, kFast), std::vector<uint8_t>{kAck});
  EXPECT_EQ(sim.noise_bytes(), 5u);
}

TEST(SimReceiverTest, ModeChangeAndLineSpeedMoveTheListeningSetting) {
  SimReceiver sim(SmallConfig());
  Host host{sim};
  EXPECT_EQ(host.Send(Packet(0x87, {0x57}), kUser), std::vector<uint8_t>{kAck});
  EXPECT_EQ(sim.mode(), Mode::kMonitor);
  EXPECT_EQ(sim.listen(), kMonitorSlow);
  // The probe now reads as the monitor: reply 0x92 with the address.
  auto probe = host.Send(ReadRequest(0x80000, 2), kSlow);
  EXPECT_EQ(probe, FramePacket(0, 0x92, std::vector<uint8_t>{0x00, 0x08, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(host.Send(Packet(0x86, {0x00, 0x0E}), kSlow), std::vector<uint8_t>{kAck});
  EXPECT_EQ(sim.listen(), kMonitorFast);
  // Wrong data for the mode-change and line-speed commands.
  SimReceiver other(SmallConfig());
  Host h2{other};
  EXPECT_EQ(h2.Send(Packet(0x87, {0x58}), kUser)[2], kNrmReplyUnknown);
  EXPECT_EQ(other.mode(), Mode::kNormal);
  h2.IntoFastMonitor();
  EXPECT_EQ(h2.Send(Packet(0x86, {0x00, 0x0F}), kFast), std::vector<uint8_t>{NAK});
  EXPECT_EQ(h2.Send(Packet(0x89, {0x00, 0x00, 0x04, 0x00}), kFast), std::vector<uint8_t>{kAck});
  EXPECT_EQ(h2.Send(Packet(0x06), kFast), std::vector<uint8_t>{NAK});
}

TEST(SimReceiverTest, WritesAndReadsMemory) {
  SimReceiver sim(SmallConfig());
  Host host{sim};
  host.IntoFastMonitor();
  // The address goes low half first: 0x00123456 as 34 56 00 12.
  EXPECT_EQ(Packet(0x80, {0x34, 0x56, 0x00, 0x12, 0xAB}), WriteRequest(0x123456, {0xAB}));
  EXPECT_EQ(host.Send(WriteRequest(0x123456, {0xAB, 0xCD, 0xEF}), kFast), std::vector<uint8_t>{kAck});
  EXPECT_EQ(sim.ReadMemory(0x123456, 3), (std::vector<uint8_t>{0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(host.Send(ReadRequest(0x123455, 5), kFast),
            FramePacket(0, 0x92, std::vector<uint8_t>{0x00, 0x12, 0x34, 0x55, 0x00, 0xAB, 0xCD, 0xEF, 0x00}));
  // A 244-byte chunk both ways.
  std::vector<uint8_t> chunk(244);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 7);
  EXPECT_EQ(host.Send(WriteRequest(0x200000, chunk), kFast), std::vector<uint8_t>{kAck});
  auto reply = host.Send(ReadRequest(0x200000, 244), kFast);
  ASSERT_EQ(reply.size(), 244u + 4 + 6);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 8, reply.end() - 2), chunk);
  // More than fits a reply: status 1 and the address only.
  EXPECT_EQ(host.Send(ReadRequest(0x200000, 252), kFast),
            FramePacket(1, 0x92, std::vector<uint8_t>{0x00, 0x20, 0x00, 0x00}));
  EXPECT_EQ(sim.exchanges(), 5u);
}

TEST(SimReceiverTest, PacketsAcrossFeedsAndBadPackets) {
  SimReceiver sim(SmallConfig());
  Host host{sim};
  host.IntoFastMonitor();
  auto req = ReadRequest(0x1F0, 4);
  // Split over three feeds close together: one answer at the end.
  EXPECT_TRUE(host.Send({req.begin(), req.begin() + 2}, kFast).empty());
  EXPECT_TRUE(host.Send({req.begin() + 2, req.begin() + 7}, kFast).empty());
  EXPECT_EQ(host.Send({req.begin() + 7, req.end()}, kFast).size(), 4u + 4 + 6);
  // A bad checksum or a missing ETX: no answer, recorded as bad.
  auto bad = req;
  bad[bad.size() - 2] ^= 1;
  EXPECT_TRUE(host.Send(bad, kFast).empty());
  auto no_etx = req;
  no_etx.back() = 0x04;
  EXPECT_TRUE(host.Send(no_etx, kFast).empty());
  EXPECT_EQ(sim.requests().back().kind, Request::Kind::kBadPacket);
  // A packet left half-way is dropped after a pause, so the next one is heard.
  EXPECT_TRUE(host.Send({req.begin(), req.begin() + 5}, kFast).empty());
  host.now += kInterByteTimeoutMs;
  EXPECT_EQ(host.Send(req, kFast).size(), 4u + 4 + 6);
}

TEST(SimReceiverTest, GeneratedFirmwareHasConsistentSegmentsAndIdentity) {
  SimReceiver sim{SimConfig{}};
  EXPECT_EQ(sim.Code1(), (Segment{0x000000, 0x040000}));
  EXPECT_EQ(sim.Code2(), (Segment{0x100000, 0x120000}));
  EXPECT_EQ(sim.ReadBE32(0x040000 - 12), sim.ComputeChecksum(sim.Code1()));
  EXPECT_EQ(sim.ReadBE32(0x120000 - 12), sim.ComputeChecksum(sim.Code2()));
  EXPECT_TRUE(sim.Bootable());
  EXPECT_EQ(sim.ReadMemory(0x1F0 + 20, 2), (std::vector<uint8_t>{0x02, 0xDA}));  // 730
  EXPECT_EQ(sim.ReadBE32(0x1F0 + 50), 31298u);
  auto ident = sim.ReadMemory(kIdentAddr, 151);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ident.data() + 60)), "GEODETIC SURVEYOR");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ident.data() + 96)), "4000SSi");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ident.data() + 132)), "22012345");
  EXPECT_EQ(sim.ReadBE32(kIdentAddr + 147), 22012345u);

  DotXFile saved = sim.SaveFirmware();
  ASSERT_EQ(saved.Blocks.size(), 2u);
  EXPECT_EQ(saved.Blocks[0].Bytes.size(), 0x40000u);
  EXPECT_EQ(saved.Blocks[1].StartAddr, 0x100000u);
  EXPECT_EQ(saved.Blocks[1].EndAddr, 0x11FFFFu);
}

// Steps of the family test and chip-select set-up, as the host does them.
std::vector<uint8_t> FamilyTest(Host& host) {
  EXPECT_EQ(host.Send(WriteRequest(0xFFFA58, {0x10, 0x04, 0x7B, 0x71}), kFast), std::vector<uint8_t>{kAck});
  EXPECT_EQ(host.Send(WriteRequest(0x100000, {0x55, 0x55, 0xAA, 0xAA}), kFast), std::vector<uint8_t>{kAck});
  auto reply = host.Send(ReadRequest(0x100000, 4), kFast);
  return {reply.begin() + 8, reply.end() - 2};
}

TEST(SimReceiverTest, FamilyTestReadBackDependsOnFamilyAndSparesTheFirmware) {
  for (Family family : {Family::k4000, Family::k4400}) {
    SimConfig config;
    config.family = family;
    SimReceiver sim(config);
    const auto firmware = sim.ReadMemory(0x100000, 4);
    Host host{sim};
    host.IntoFastMonitor();
    auto back = FamilyTest(host);
    if (family == Family::k4000) {
      EXPECT_EQ(back, (std::vector<uint8_t>{0x55, 0x55, 0xAA, 0xAA}));
      host.Send(WriteRequest(0xFFFA54, {0x70, 0x07, 0x78, 0x71}), kFast);
    } else {
      EXPECT_EQ(back, (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
      host.Send(WriteRequest(0xFFFA48, {0x00, 0x05, 0x78, 0x31}), kFast);
    }
    // Once the chip selects are set the flash shows again, untouched.
    EXPECT_EQ(sim.ReadMemory(0x100000, 4), firmware);
    auto reply = host.Send(ReadRequest(0x100000, 4), kFast);
    EXPECT_EQ(std::vector<uint8_t>(reply.begin() + 8, reply.end() - 2), firmware);
    EXPECT_TRUE(sim.Bootable());

    // Entering the monitor again without a reset (after an interrupted run)
    // sets the test mapping at 0xFFFA58 again first: the test still spares
    // the firmware and gives the same answer.
    EXPECT_EQ(FamilyTest(host), back);
    EXPECT_EQ(sim.ReadMemory(0x100000, 4), firmware);
  }
}

TEST(SimReceiverTest, ResetBootsNormalFirmwareOrStaysInMonitor) {
  struct Case {
    const char* name;
    uint32_t addr;
    std::vector<uint8_t> bytes;
    bool boots;
  };
  const Case cases[] = {
      {"untouched", 0x300000, {0x00}, true},
      {"halt pattern at 0", 0x000000, {0x4E, 0x72, 0x27, 0x00}, false},
      {"code 1 changed", 0x000800, {0x12, 0x34}, false},
      {"code 2 checksum word changed", 0x100800 - 12, {0xFF}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimReceiver sim(SmallConfig());
    Host host{sim};
    host.IntoFastMonitor();
    host.Send(WriteRequest(c.addr, c.bytes), kFast);
    EXPECT_TRUE(host.Send(Packet(0x88), kFast).empty());
    EXPECT_EQ(sim.mode(), Mode::kResetting);
    EXPECT_EQ(sim.NextEventMs(), host.now + kRebootMs);
    // Deaf while it reboots.
    EXPECT_TRUE(host.Send({0x05}, kUser).empty());
    EXPECT_TRUE(host.Send({0x05}, kSlow).empty());
    sim.AdvanceTo(host.now + kRebootMs);
    if (c.boots) {
      EXPECT_EQ(sim.mode(), Mode::kNormal);
      EXPECT_EQ(host.Send({0x05}, kUser), std::vector<uint8_t>{kAck});
    } else {
      EXPECT_EQ(sim.mode(), Mode::kMonitor);
      EXPECT_EQ(sim.listen(), kMonitorSlow);
      EXPECT_EQ(host.Send({0x05}, kSlow), std::vector<uint8_t>{kAck});
    }
  }
}

TEST(SimReceiverTest, UserSettingIsConfigurable) {
  SimConfig config = SmallConfig();
  config.user = {115200, kParityEven};
  SimReceiver sim(config);
  Host host{sim};
  EXPECT_TRUE(host.Send({0x05}, kUser).empty());
  EXPECT_EQ(host.Send({0x05}, HostSetting{115200, kParityEven, true}), std::vector<uint8_t>{kAck});
  // On a pty even parity cannot be seen: any 115200 without PARODD is heard.
  EXPECT_EQ(host.Send({0x05}, HostSetting::FromPty(115200, false)), std::vector<uint8_t>{kAck});
}

TEST(SimReceiverTest, StartsInMonitorAtSlowSetting) {
  SimConfig config = SmallConfig();
  config.start_in_monitor = true;
  SimReceiver sim(config);
  EXPECT_EQ(sim.mode(), Mode::kMonitor);
  EXPECT_EQ(sim.listen(), kMonitorSlow);
}

TEST(SimReceiverTest, RecordsEveryRequestHeard) {
  SimReceiver sim(SmallConfig());
  Host host{sim};
  host.Send({0x05}, kUser);
  host.Send({0x05}, kSlow);  // noise: not a request
  host.Send(Packet(0x06), kUser);
  host.IntoFastMonitor();
  host.Send(WriteRequest(0x1000, {1, 2}), kFast);
  const auto& r = sim.requests();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].kind, Request::Kind::kEnq);
  EXPECT_EQ(r[1].command, 0x06);
  EXPECT_EQ(r[2].command, 0x87);
  EXPECT_EQ(r[2].mode, Mode::kNormal);
  EXPECT_EQ(r[3].command, 0x86);
  EXPECT_EQ(r[3].mode, Mode::kMonitor);
  EXPECT_EQ(r[4].data, (std::vector<uint8_t>{0x10, 0x00, 0x00, 0x00, 1, 2}));
  EXPECT_EQ(r[4].exchange, 1u);
}

TEST(SimReceiverTest, LoadFirmwareTakesTheTwoLargestBlocksAsSegments) {
  SimReceiver sim(SmallConfig());
  DotXFile image = NewDotX();
  image.AddBlock(0xFFFA54, {0x70, 0x07, 0x78, 0x71});
  image.AddBlock(0x000000, std::vector<uint8_t>(0x2000, 0x11));
  image.AddBlock(0x400000, std::vector<uint8_t>(16, 0x22));
  image.AddBlock(0x200000, std::vector<uint8_t>(0x1000, 0x33));
  ASSERT_TRUE(sim.LoadFirmware(image).has_value());
  EXPECT_EQ(sim.Code1(), (Segment{0x000000, 0x2000}));
  EXPECT_EQ(sim.Code2(), (Segment{0x200000, 0x201000}));
  EXPECT_TRUE(sim.Bootable());
  EXPECT_EQ(sim.ReadMemory(0x400000, 1)[0], 0x22);

  DotXFile none = NewDotX();
  none.AddBlock(0x1000, {1, 2, 3});
  auto failed = sim.LoadFirmware(none);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "firmware image has no code block");
}

TEST(SimReceiverTest, LoadFirmwareKeepsRangesTheImageAlreadyNames) {
  // An image saved from a simulator names its own segments.
  SimReceiver source(SmallConfig());
  DotXFile image = source.SaveFirmware();
  SimReceiver sim{SimConfig{}};
  ASSERT_TRUE(sim.LoadFirmware(image).has_value());
  EXPECT_EQ(sim.Code1(), source.Code1());
  EXPECT_EQ(sim.Code2(), source.Code2());
  EXPECT_EQ(sim.ReadMemory(0, 0x1000), source.ReadMemory(0, 0x1000));
  EXPECT_TRUE(sim.Bootable());
}

}  // namespace
}  // namespace quern::sim
