// The page's port (Web Serial) over a script of the page's calls: settings
// changed by closing and opening the page's port, the one-second read rule,
// the discard, and the error lines for a vanished port and for Cancel.
#include "serial/page_port.h"

#include <gtest/gtest.h>

#include <deque>

#include "base/strings.h"

namespace quern {
namespace {

// Plays the page: logs every call and answers reads from a script. A read
// with nothing scripted is silence: the clock moves on by its time-out.
class ScriptedPage : public PagePortCalls {
 public:
  struct ReadAnswer {
    int32_t rc;                  // bytes, 0 silence, or an error code
    std::vector<uint8_t> bytes;  // for rc > 0
    int64_t after_ms = 0;        // when they come, after the read starts
  };

  int32_t Open(uint32_t baud, uint32_t data_bits, uint32_t stop_bits, int32_t parity) override {
    log.push_back(Sprintf("open %u %u%c%u", baud, data_bits, "noe"[parity], stop_bits));
    return open_rc;
  }
  int32_t Read(std::span<uint8_t> buffer, int32_t timeout_ms) override {
    log.push_back(Sprintf("read %d", timeout_ms));
    if (reads.empty() || reads.front().after_ms > timeout_ms) {
      if (!reads.empty()) reads.front().after_ms -= timeout_ms;
      now_ms += timeout_ms;
      return 0;
    }
    ReadAnswer answer = std::move(reads.front());
    reads.pop_front();
    now_ms += answer.after_ms;
    if (answer.rc <= 0) return answer.rc;
    std::copy(answer.bytes.begin(), answer.bytes.end(), buffer.begin());
    return answer.rc;
  }
  int32_t Write(std::span<const uint8_t> bytes) override {
    log.push_back(Sprintf("write %zu", bytes.size()));
    return write_rc != 0 ? write_rc : static_cast<int32_t>(bytes.size());
  }
  int32_t Close() override {
    log.push_back("close");
    return 0;
  }
  std::string LastError() override { return reason; }

  std::vector<std::string> log;
  std::deque<ReadAnswer> reads;
  int32_t open_rc = 0;
  int32_t write_rc = 0;
  std::string reason;
  int64_t now_ms = 0;
};

class PagePortTest : public ::testing::Test {
 protected:
  PortConfig Config(uint32_t baud, int32_t parity) {
    PortConfig config;
    config.device = "web-serial";
    config.baud = baud;
    config.parity = parity;
    return config;
  }
  std::unique_ptr<SerialPort> OpenAt(uint32_t baud, int32_t parity) {
    auto port = opener_.Open(Config(baud, parity));
    EXPECT_TRUE(port) << port.error().text();
    return port ? std::move(*port) : nullptr;
  }

  ScriptedPage page_;
  PagePortOpener opener_{page_, [this] { return page_.now_ms; }};
};

// The probe's sequence: each change of setting closes the page's port and
// opens it again with the new setting; the run's end closes it.
TEST_F(PagePortTest, ReopenClosesAndOpensThePagesPortForEverySetting) {
  auto port = OpenAt(38400, kParityNone);
  for (auto [baud, parity] : {std::pair{38400u, kParityNone}, {9600u, kParityNone}, {38400u, kParityOdd}}) {
    auto next = opener_.Reopen(std::move(port), Config(baud, parity));
    ASSERT_TRUE(next) << next.error().text();
    port = std::move(*next);
  }
  ASSERT_TRUE(port->Close());
  EXPECT_EQ(page_.log, (std::vector<std::string>{"open 38400 8n1", "close", "open 38400 8n1", "close",
                                                 "open 9600 8n1", "close", "open 38400 8o1", "close"}));
  EXPECT_FALSE(opener_.port_open());
}

TEST_F(PagePortTest, ReadReturnsWhatCameOrEofAfterTheSilence) {
  auto port = OpenAt(38400, kParityNone);
  page_.reads.push_back({2, {0x06, 0x02}, 10});
  uint8_t buf[8];
  auto n = port->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(buf[1], 0x02);
  auto silent = port->Read(buf);
  ASSERT_FALSE(silent);
  EXPECT_TRUE(silent.error().IsEof());
  EXPECT_EQ(page_.log.back(), "read 1000");  // the config's one-second rule
}

// Each failing call, with each of the page's codes, gives the command line's
// line "OP DEVICE: REASON".
TEST_F(PagePortTest, ErrorLinesNameTheCallTheDeviceAndTheReason) {
  struct Case {
    int32_t rc;
    std::string reason;
    std::string read, write, open;
  };
  const Case cases[] = {
      {PagePortCalls::kPageGone, "", "read web-serial: device disconnected",
       "write web-serial: device disconnected", "open web-serial: device disconnected"},
      {PagePortCalls::kPageCancelled, "", "read web-serial: cancelled", "write web-serial: cancelled",
       "open web-serial: cancelled"},
      {PagePortCalls::kPageFailed, "port in use", "read web-serial: port in use",
       "write web-serial: port in use", "open web-serial: port in use"},
      {PagePortCalls::kPageFailed, "", "read web-serial: failed", "write web-serial: failed",
       "open web-serial: failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    page_.reason = c.reason;
    auto port = OpenAt(38400, kParityNone);
    page_.reads.push_back({c.rc, {}, 0});
    uint8_t buf[4];
    auto n = port->Read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), c.read);
    page_.write_rc = c.rc;
    auto w = port->Write(buf);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), c.write);
    page_.write_rc = 0;
    port.reset();  // closes the page's port
    page_.open_rc = c.rc;
    auto failed = opener_.Open(Config(38400, kParityNone));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), c.open);
    EXPECT_FALSE(opener_.port_open());
    page_.open_rc = 0;
  }
}

// The page has one port: a second open fails without asking the page, and
// a port destroyed without Close closes the page's port.
TEST_F(PagePortTest, OnePortAtATimeAndClosedCallsFail) {
  auto port = OpenAt(38400, kParityNone);
  auto second = opener_.Open(Config(9600, kParityNone));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "open web-serial: port in use");
  EXPECT_EQ(page_.log, std::vector<std::string>{"open 38400 8n1"});

  ASSERT_TRUE(port->Close());
  uint8_t buf[1];
  auto n = port->Read(buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "web-serial: port is closed");

  port = OpenAt(9600, kParityNone);
  port.reset();
  EXPECT_EQ(page_.log.back(), "close");
  EXPECT_FALSE(opener_.port_open());
}

TEST_F(PagePortTest, DiscardTakesWhatWaitsThenWaitsForQuiet) {
  auto port = OpenAt(38400, kParityNone);
  page_.reads = {{2, {1, 2}, 0}, {1, {3}, 0}, {1, {4}, 30}, {1, {5}, 40}};
  auto dropped = port->DiscardInput(50);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(page_.log, (std::vector<std::string>{"open 38400 8n1", "read 0", "read 0", "read 0",
                                                 "read 50", "read 50", "read 50"}));

  page_.reads = {{1, {9}, 0}};
  auto now = port->DiscardInput(0);
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, std::vector<uint8_t>{9});
}

// A receiver that never stops sending cannot hold the discard for ever.
TEST_F(PagePortTest, DiscardGivesUpOnALineThatNeverGoesQuiet) {
  auto port = OpenAt(38400, kParityNone);
  for (int i = 0; i < 100; ++i) page_.reads.push_back({1, {0x55}, 40});
  auto dropped = port->DiscardInput(50);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->size(), 50u);  // 2000 ms at one byte per 40 ms
}

}  // namespace
}  // namespace quern
