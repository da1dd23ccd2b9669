// Dummy mode's link: a Receiver with no device and no receiver behind it.
#include <cstdint>
#include <memory>

#include "base/strings.h"
#include "monitor/receiver.h"

namespace quern {
namespace {

Error NoDummyReply() { return Error::Plain("no reply in dummy mode"); }

class DummyReceiver final : public Receiver {
 public:
  DummyReceiver(Output& out, bool debug) : Receiver(nullptr, out) {
    Dummy = true;
    Debug = debug;
  }

  // Nothing to switch: no line, and no line printed.
  Status reconfigurePort(uint32_t, uint32_t, uint32_t, int32_t) override { return {}; }
  Status useUserBaudRate() override { return {}; }
  Status useFastBaudRate() override { return {}; }
  Status useSlowBaudRate() override { return {}; }

  // Sends nothing; the trace still shows what would have gone out.
  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    debugLog("Port Write: %s", HexBytes(bytes).c_str());
    return bytes.size();
  }
  Result<size_t> Read(std::span<uint8_t>) override { return Fail(NoDummyReply()); }
  Result<size_t> ReadFull(std::span<uint8_t>) override { return Fail(NoDummyReply()); }

  // An acknowledged command succeeds once it is "sent": nobody answers.
  Status DoAckCommand(uint8_t command, std::span<const uint8_t> data) override {
    return SendStxEtxRequest(command, data);
  }

  // No receiver to bring into its monitor: monitor mode is simply on.
  Status EnterMonitor(const std::function<Status()>&) override { return {}; }
  void PaceRecord(Sleeper& sleeper) override { sleeper.SleepMs(kDummyRecordMs); }
};

}  // namespace

std::unique_ptr<Receiver> Receiver::NewDummy(Output& out, bool debug) {
  return std::make_unique<DummyReceiver>(out, debug);
}

}  // namespace quern
