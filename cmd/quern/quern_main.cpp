#include "cmd/quern/quern_main.h"

#include "base/local_time.h"
#include "base/strings.h"
#include "cmd/quern/options.h"
#include "monitor/receiver.h"

namespace quern {
namespace {

constexpr const char* kNameSuffix = "";
constexpr const char* kVersion = QUERN_VERSION;  // from the build: project(quern VERSION ...)
constexpr int32_t kDataBits = 8;
constexpr int32_t kStopBits = 1;

// The one place that looks at -dummy: dummy mode is a link with no device
// behind it (which ignores -d, -b, -p and -x), chosen here once; everything
// after runs the same code over either link.
Result<std::unique_ptr<Receiver>> OpenLink(const QuernOptions& options, ProgramEnv& env) {
  if (options.dummy) {
    env.out.Write("Monitor dummy mode active.\n");
    return Receiver::NewDummy(env.out);
  }
  return Receiver::Connect(options.device, options.baudRate, kDataBits, kStopBits,
                           options.parity, options.debug, env.opener, env.out);
}

}  // namespace

std::string VersionText() {
  return Sprintf("quern%s - Trimble 4000 Firmware Quern v%s\n", kNameSuffix, kVersion) +
         kVersionCredit + "\n";
}

std::string FatalReport(std::time_t when, const std::string& text) {
  std::tm local = LocalTime(when);
  // The stamp takes 19 characters and a terminating null.
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  return std::string(stamp) + " " + text + "\n";
}

int QuernMain(const std::vector<std::string>& argv, ProgramEnv& env) {
  RunEvents events;
  return QuernMain(argv, env, events);
}

int QuernMain(const std::vector<std::string>& argv, ProgramEnv& env, RunEvents& events) {
  std::string program = argv.empty() ? "quern" : argv[0];
  std::vector<std::string> args;
  if (!argv.empty()) args.assign(argv.begin() + 1, argv.end());

  QuernOptions options;
  switch (ParseOptions(args, program, options, env.err)) {
    case ParseOutcome::kHelp: return kExitOk;
    case ParseOutcome::kBadUsage: return kExitUsage;
    case ParseOutcome::kRun: break;
  }
  if (options.showVersion) {
    env.out.Write(VersionText());
    return kExitOk;
  }

  auto fatal = [&](const Error& e) {
    events.fatal = e;
    env.err.Write(FatalReport(env.now(), e.text()));
    return kExitFatal;
  };
  auto receiver = OpenLink(options, env);
  if (!receiver) return fatal(receiver.error());
  events.connected = true;
  RunFlowEnv flow_env{env.out, env.err, env.sleeper, env.open_line_reader, events.progress};
  auto status = RunFlow(std::move(*receiver), options, flow_env);
  if (!status) return fatal(status.error());
  return *status;
}

}  // namespace quern
