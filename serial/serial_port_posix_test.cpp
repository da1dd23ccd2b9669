// The system's port on a pseudo-terminal pair made by the test. The master
// side plays the receiver and sees the slave's line settings.
//
// QUERN_SERIAL_ANY_RATE (set by serial/CMakeLists.txt for each system) is 1
// where the port must set any integer rate on a pseudo-terminal exactly, 0
// where it must refuse a rate without a B constant with "unsupported rate".
#include <fcntl.h>
#include <stdlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "serial/serial_port.h"
#include "serial/line_settings.h"

namespace quern {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    const char* name = ptsname(master_);
    ASSERT_NE(name, nullptr);
    slave_ = name;
  }
  void TearDown() override {
    if (master_ >= 0) close(master_);
  }

  PortConfig Config(uint32_t baud = 38400, int32_t parity = kParityNone) const {
    PortConfig c;
    c.device = slave_;
    c.baud = baud;
    c.parity = parity;
    return c;
  }

  std::unique_ptr<SerialPort> OpenPort(const PortConfig& config) {
    auto port = SystemPortOpener().Open(config);
    EXPECT_TRUE(port) << port.error().text();
    return port ? std::move(*port) : nullptr;
  }

  line::Observed Observe() const {
    auto o = line::Observe(master_);
    EXPECT_TRUE(o) << o.error().text();
    return o.value_or(line::Observed{});
  }

  // Reads n bytes from the master, giving up after a second of silence.
  Bytes ReadMaster(size_t n) const {
    Bytes got;
    while (got.size() < n) {
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(master_, &readable);
      timeval second{1, 0};
      if (select(master_ + 1, &readable, nullptr, nullptr, &second) <= 0) break;
      uint8_t buf[512];
      ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }

  void WriteMaster(const Bytes& bytes) const {
    ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  int master_ = -1;
  std::string slave_;
};

TEST_F(PtyTest, SetsRateAndRawMode) {
  auto port = OpenPort(Config(57600, kParityOdd));
  ASSERT_TRUE(port);
  // A pty has no low-latency setting; that is passed over without a note.
  EXPECT_EQ(port->OpenNote(), "");
  line::Observed o = Observe();
  EXPECT_EQ(o.ospeed, 57600u);
  EXPECT_EQ(o.ispeed, 57600u);
  // Linux's pty driver clears PARENB; odd parity shows as PARODD.
  EXPECT_TRUE(o.parodd);
  EXPECT_FALSE(o.cstopb);
  EXPECT_TRUE(o.cread);
  EXPECT_TRUE(o.clocal);
  EXPECT_FALSE(o.crtscts);
  EXPECT_FALSE(o.processing);
  EXPECT_EQ(o.vmin, 0);
  EXPECT_EQ(o.vtime, 0);

  // Reopening at another setting leaves no odd parity behind.
  ASSERT_TRUE(port->Close());
  PortConfig even = Config(9600, kParityEven);
  even.stop_bits = 2;
  port = OpenPort(even);
  ASSERT_TRUE(port);
  o = Observe();
  EXPECT_EQ(o.ospeed, 9600u);
  EXPECT_FALSE(o.parodd);
  EXPECT_TRUE(o.cstopb);
}

// The pty drops PARENB; glibc's tcsetattr then says EINVAL once the rest of
// the setting is already in place, as on every reopen at the fast setting.
TEST_F(PtyTest, OddParityAgainAtTheSameSettingOpens) {
  for (int i = 0; i < 3; ++i) {
    auto port = OpenPort(Config(38400, kParityOdd));
    ASSERT_TRUE(port) << "open " << i;
    EXPECT_TRUE(Observe().parodd);
    ASSERT_TRUE(port->Close());
  }
}

TEST_F(PtyTest, RateWithoutAConstantIsSetExactlyOrRefused) {
  constexpr bool kAnyRate = QUERN_SERIAL_ANY_RATE == 1;
  auto port = SystemPortOpener().Open(Config(12345));
  ASSERT_EQ(port.has_value(), kAnyRate) << (port ? std::string("opened") : port.error().text());
  if (port) {
    EXPECT_EQ(Observe().ospeed, 12345u);
    EXPECT_EQ(Observe().ispeed, 12345u);
  } else {
    EXPECT_EQ(port.error().text(), "configure " + slave_ + ": unsupported rate 12345 baud");
    // Nothing stays open or locked.
    EXPECT_TRUE(SystemPortOpener().Open(Config(9600)));
  }
}

// A UART driver stores the rate it really set instead of refusing one it
// cannot make; the port compares it with the asked rate, within a divisor's
// rounding, so that a clamped rate (a mistyped -b -9600 is 4294957696) fails.
TEST(RateMatchesTest, DriverRoundingPassesClampedOrFallbackRatesFail) {
  struct Case {
    uint32_t set, asked;
    bool ok;
  } cases[] = {
      {38400, 38400, true},        {115384, 115200, true},  // nearest divisor
      {9600, 4294957696u, false},  {4000000, 4294957696u, false},  // clamped
      {9600, 12345, false},        {0, 38400, false},
      {4294957696u, 4294957696u, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(line::RateMatches(c.set, c.asked), c.ok) << c.set << " for " << c.asked;
  }
}

TEST_F(PtyTest, CarriesEveryByteValueBothWays) {
  auto port = OpenPort(Config());
  ASSERT_TRUE(port);
  Bytes all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);

  auto n = port->Write(all);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 256u);
  ASSERT_TRUE(port->Flush());
  EXPECT_EQ(ReadMaster(256), all);

  WriteMaster(all);
  Bytes got;
  while (got.size() < all.size()) {
    Bytes buf(300);
    auto r = port->Read(buf);
    ASSERT_TRUE(r) << r.error().text() << " after " << got.size() << " bytes";
    ASSERT_GE(*r, 1u);
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  EXPECT_EQ(got, all);
}

TEST_F(PtyTest, ReadReturnsOnFirstBytesAndTimesOutAfterOneSecond) {
  auto port = OpenPort(Config());
  ASSERT_TRUE(port);
  WriteMaster({0x06});
  Bytes buf(8);
  auto start = Clock::now();
  auto n = port->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 0x06);
  EXPECT_LT(ElapsedMs(start), 500);

  start = Clock::now();
  n = port->Read(buf);
  long took = ElapsedMs(start);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().IsEof());
  EXPECT_EQ(n.error().text(), "EOF");
  EXPECT_GE(took, 990);
  EXPECT_LT(took, 1800);
}

TEST_F(PtyTest, DiscardInputDropsWaitingAndLateBytes) {
  PortConfig config = Config();
  config.inter_char_timeout_ms = 50;
  auto port = OpenPort(config);
  ASSERT_TRUE(port);

  WriteMaster({0x01, 0x02, 0x03});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the pty pass them on
  auto dropped = port->DiscardInput(0);
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(*dropped, (Bytes{0x01, 0x02, 0x03}));
  Bytes buf(4);
  EXPECT_FALSE(port->Read(buf));

  // Bytes that keep coming within the quiet period are dropped too.
  std::thread late([this] {
    for (uint8_t b : {0x10, 0x11, 0x12}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      WriteMaster({b});
    }
  });
  auto start = Clock::now();
  dropped = port->DiscardInput(250);
  long took = ElapsedMs(start);
  late.join();
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_EQ(*dropped, (Bytes{0x10, 0x11, 0x12}));
  EXPECT_GE(took, 330);  // last byte at ~90 ms, then 250 ms of quiet
  EXPECT_FALSE(port->Read(buf));
}

TEST_F(PtyTest, LocksTheDeviceForExclusiveUse) {
  auto first = OpenPort(Config());
  ASSERT_TRUE(first);
  auto second = SystemPortOpener().Open(Config());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "open " + slave_ + ": device is in use by another program");

  ASSERT_TRUE(first->Close());
  EXPECT_FALSE(first->Close());
  Bytes buf(1);
  EXPECT_FALSE(first->Read(buf));
  auto third = SystemPortOpener().Open(Config());
  EXPECT_TRUE(third) << third.error().text();
}

// Changing the line setting closes and reopens the device; another program
// must not be able to take it in between, nor while the new port is open.
TEST_F(PtyTest, ReopenKeepsTheDeviceLocked) {
  auto first = OpenPort(Config(38400));
  ASSERT_TRUE(first);
  auto reopened = SystemPortOpener().Reopen(std::move(first), Config(9600));
  ASSERT_TRUE(reopened) << reopened.error().text();
  EXPECT_EQ(Observe().ospeed, 9600u);
  auto other = SystemPortOpener().Open(Config());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "open " + slave_ + ": device is in use by another program");

  auto again = SystemPortOpener().Reopen(std::move(*reopened), Config(57600, kParityOdd));
  ASSERT_TRUE(again) << again.error().text();
  const Bytes out = {0x02, 0x00, 0x88};
  ASSERT_TRUE((*again)->Write(out));
  Bytes got(3);
  ASSERT_EQ(read(master_, got.data(), got.size()), 3);
  EXPECT_EQ(got, out);

  ASSERT_TRUE((*again)->Close());
  auto after = SystemPortOpener().Open(Config());
  EXPECT_TRUE(after) << after.error().text();
}

// A device that goes away (here the other end of the pty) is named as such,
// not as "Input/output error" or a silent end of input.
TEST_F(PtyTest, DeviceThatGoesAwayIsReportedAsDisconnected) {
  auto port = OpenPort(Config());
  ASSERT_TRUE(port);
  WriteMaster({0x06});
  Bytes buf(4);
  auto n = port->Read(buf);
  ASSERT_TRUE(n) << n.error().text();
  close(master_);
  master_ = -1;
  auto start = Clock::now();
  n = port->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "read " + slave_ + ": device disconnected");
  EXPECT_LT(ElapsedMs(start), 500);
  auto w = port->Write(Bytes{0x05});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text(), "write " + slave_ + ": device disconnected");
  auto dropped = port->DiscardInput(100);
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_TRUE(dropped->empty());
}

TEST(SystemPortTest, ErrorTextsNameTheDeviceAndReason) {
  PortConfig config;
  config.device = "/dev/nonexistent";
  auto r = SystemPortOpener().Open(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open /dev/nonexistent: No such file or directory");

  config.device = "/dev/null";  // not a terminal
  r = SystemPortOpener().Open(config);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "configure /dev/null: Inappropriate ioctl for device");
}

}  // namespace
}  // namespace quern
