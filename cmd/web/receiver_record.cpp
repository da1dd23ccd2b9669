// quern.wasm's identification run: what the console's v and o show, as a
// record for the page's receiver table (cmd/web/web_api.h).
#include "cmd/web/receiver_record.h"

#include <string>

#include "base/output.h"
#include "base/sleeper.h"
#include "base/strings.h"
#include "cmd/quern/options.h"
#include "cmd/web/web_api.h"
#include "monitor/monitor.h"
#include "monitor/receiver.h"
#include "serial/serial_port.h"

namespace quern::web {

namespace {

// A JSON string of text whose bytes are characters unchanged (the receiver's
// names are not UTF-8): every byte outside printable ASCII is escaped as the
// character of that code.
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      out += Sprintf("\\u%04x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string ReceiverRecordJson(const ReceiverInfo& info, bool found_in_normal_mode) {
  std::string j = "{";
  j += "\"family\":" +
       JsonText(info.receiverType == ReceiverType4400 ? "Cheetah/7400 MSi" : "SE/SSE/SSi");
  j += ",\"foundIn\":" + JsonText(found_in_normal_mode ? "normal" : "monitor");
  j += ",\"name1\":" + JsonText(info.Name1);
  j += ",\"name2\":" + JsonText(info.Name2);
  j += ",\"serialText\":" + JsonText(info.SerialNumberString);
  j += Sprintf(",\"serialNumber\":%d", info.SerialNumber);
  j += ",\"version\":" + JsonText(info.VersionText());
  j += ",\"date\":" + JsonText(info.DateText());
  j += ",\"segments\":[";
  j += "{\"range\":" + JsonText(ReceiverInfo::SegmentText(info.Code1Start, info.Code1End)) +
       ",\"checksum\":" + JsonText(ReceiverInfo::ChecksumText(info.Code1Checksum)) + "},";
  j += "{\"range\":" + JsonText(ReceiverInfo::SegmentText(info.Code2Start, info.Code2End)) +
       ",\"checksum\":" + JsonText(ReceiverInfo::ChecksumText(info.Code2Checksum)) + "}]";
  j += ",\"options\":[";
  for (size_t i = 0; i < std::size(optNames); ++i) {
    j += Sprintf("%s{\"number\":%zu,\"name\":", i ? "," : "", i) + JsonText(optNames[i]) +
         ",\"value\":" + JsonText(info.OptionByteText(i)) +
         Sprintf(",\"installed\":%s}", info.OptionByte(i) ? "true" : "false");
  }
  return j + "]}";
}

int IdentifyReceiver(const std::vector<std::string>& argv, ProgramEnv& env, RunEvents& events) {
  const std::string program = argv.empty() ? "quern" : argv[0];
  const std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  QuernOptions options;
  if (ParseOptions(args, program, options, env.err) != ParseOutcome::kRun) return kExitUsage;

  auto fatal = [&](const Error& e) {
    events.fatal = e;
    env.err.Write(FatalReport(env.now(), e.text()));
    return kExitFatal;
  };
  auto receiver = Receiver::Connect(options.device, options.baudRate, 8, 1, options.parity,
                                    options.debug, env.opener, env.out);
  if (!receiver) return fatal(receiver.error());
  events.connected = true;
  auto mon = NewMonitor(std::move(*receiver), env.out, env.sleeper);
  if (auto started = mon->StartMonitor(); !started) return fatal(started.error());
  auto info = mon->GetReceiverInfo();
  if (!info) return fatal(info.error());
  const std::string record = ReceiverRecordJson(*info, mon->foundInNormalMode);
  receiver_record(record.data(), static_cast<int32_t>(record.size()));
  // A receiver found running its firmware goes back to it; one found in its
  // monitor stays there.
  if (mon->foundInNormalMode) {
    env.out.Write("Restarting the receiver's firmware...\n");
    if (auto stopped = mon->Stop(); !stopped) return fatal(stopped.error());
  }
  mon->Close();
  return kExitOk;
}

}  // namespace quern::web
