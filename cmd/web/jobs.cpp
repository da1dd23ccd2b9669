#include "cmd/web/jobs.h"

#include <memory>
#include <optional>

#include "base/file.h"
#include "base/io.h"
#include "base/local_time.h"
#include "base/strings.h"
#include "base/web_codes.h"
#include "cmd/dotx/dotx_cmd.h"
#include "cmd/quern/options.h"
#include "cmd/quern/save_file.h"
#include "cmd/web/receiver_record.h"
#include "dotx/memory_view.h"
#include "monitor/monitor.h"
#include "monitor/progress_bar.h"
#include "monitor/receiver.h"
#include "monitor/transfer.h"

namespace quern::web {

namespace {

constexpr int32_t kDataBits = 8;
constexpr int32_t kStopBits = 1;

// What the job's command line asks for.
struct JobRequest {
  std::string job;
  std::string image;  // -image (empty: not given)
  bool backup = false;
  bool check = false;
  QuernOptions line;
};

// A job's way to its end: the output and events, the folder of its files,
// and how it ended.
class Job {
 public:
  Job(const JobRequest& request, JobEnv& env) : request_(request), env_(env) {}

  int Run();

  RunEvents run_;            // how it ended
  bool bad_image_ = false;   // it ended on an image that cannot be written

 private:
  Output& out() { return env_.program.out; }
  std::string PathOf(const std::string& name) const {
    return env_.folder.empty() ? name : env_.folder + "/" + name;
  }

  // The port is released before the report, as quern's run does.
  int Fatal(const Error& e) {
    run_.fatal = e;
    mon_.reset();
    env_.program.err.Write(FatalReport(env_.program.now(), e.text()));
    return kExitFatal;
  }
  // An image that cannot be written, told before any port is opened.
  int BadImage(const Error& e) {
    bad_image_ = true;
    return Fatal(e);
  }

  // Opens the link and enters the monitor (the phase already told).
  Status Connect();
  Status EnterMonitor();
  Result<ReceiverInfo> Identify();
  // Saves the firmware into `name` and tells the file as `which`.
  Result<DotXFile> Save(const ReceiverInfo& info, const std::string& name, int32_t which);
  void Compare(const std::string& image_name, const DotXFile& image, const DotXFile& memory,
               const std::string& read_back);
  // Starts the receiver's firmware again if the job found it running (what
  // is this receiver? leaves it as it was).
  Status Restart();
  // Reads the image `name` as programming reads it; the file is closed again.
  Result<DotXFile> LoadImage(const std::string& name) const {
    auto file = OpenFileForReading(PathOf(name));
    if (!file) return Fail(file.error());
    return ReadDotX(**file);
  }
  Status ReadBackAndCompare(const std::string& image_name);

  int RunIdentify();
  int RunBackup();
  int RunUpdate();
  int RunCheck();
  int RunJudge();

  const JobRequest& request_;
  JobEnv& env_;
  std::unique_ptr<Monitor> mon_;
};

Status Job::Connect() {
  const QuernOptions& o = request_.line;
  Result<std::unique_ptr<Receiver>> receiver = [&]() -> Result<std::unique_ptr<Receiver>> {
    if (o.dummy) {
      out().Write("Monitor dummy mode active.\n");
      return Receiver::NewDummy(out());
    }
    return Receiver::Connect(o.device, o.baudRate, kDataBits, kStopBits, o.parity, o.debug,
                             env_.program.opener, out());
  }();
  if (!receiver) return Fail(receiver.error());
  run_.connected = true;
  mon_ = NewMonitor(std::move(*receiver), out(), env_.program.sleeper);
  mon_->Dummy = mon_->receiver().Dummy;
  return {};
}

Status Job::EnterMonitor() {
  if (!mon_) {
    if (auto connected = Connect(); !connected) return connected;
  }
  return mon_->StartMonitor();
}

Result<ReceiverInfo> Job::Identify() {
  auto info = mon_->GetReceiverInfo();
  if (!info) return Fail(info.error());
  env_.events.Record(ReceiverRecordJson(*info, mon_->foundInNormalMode));
  return info;
}

Result<DotXFile> Job::Save(const ReceiverInfo& info, const std::string& name, int32_t which) {
  out().Printf("Saving .X format firmware to '%s'...\n", name.c_str());
  auto image = CaptureReceiverFirmware(
      *mon_, info, [this](uint64_t done, uint64_t total) { env_.events.Progress(done, total); });
  if (!image) return Fail(image.error());
  // The file gets checksum words that match its data (as quern -s saves);
  // the job goes on with the memory as read.
  DotXFile file = *image;
  const std::string path = PathOf(name);
  if (auto saved = SaveDotXFile(file, path); !saved) return Fail(saved.error());
  auto bytes = ReadWholeFile(path);
  if (!bytes) return Fail(bytes.error());
  env_.events.File(which, name, *bytes);
  return image;
}

// dotx diff's lines for the image and the memory read back (named as its
// file), and the comparison as numbers: of the receiver's memory as read,
// so that a byte changed there counts once, whatever checksum word the
// read-back file was given.
void Job::Compare(const std::string& image_name, const DotXFile& image, const DotXFile& memory,
                  const std::string& read_back) {
  DiffImages(image, image_name, memory, read_back, out());
  Comparison c;
  bool differs = false;
  for (const MemoryDifference& d : CompareMemory(MemoryRanges(image), MemoryRanges(memory))) {
    const uint64_t n = d.end - d.start;
    switch (d.kind) {
      case MemoryDifference::Kind::kDiffer:
        c.differ += n;
        if (!differs) c.first = d.start;
        differs = true;
        break;
      case MemoryDifference::Kind::kOnlyA: c.only_a += n; break;
      case MemoryDifference::Kind::kOnlyB: c.only_b += n; break;
    }
  }
  env_.events.Compared(c);
}

Status Job::Restart() {
  if (!mon_->foundInNormalMode || !mon_->inMonitor) return {};
  env_.events.Phase(kPhaseRestarting);
  out().Write("Restarting the receiver's firmware...\n");
  return mon_->Stop();
}

Status Job::ReadBackAndCompare(const std::string& image_name) {
  env_.events.Phase(kPhaseChecking);
  if (auto entered = EnterMonitor(); !entered) return entered;
  auto info = Identify();
  if (!info) return Fail(info.error());
  auto image = LoadImage(image_name);
  if (!image) return Fail(image.error());
  const std::string read_back = ReadBackFileName(image_name);
  auto memory = Save(*info, read_back, kFileReadBack);
  if (!memory) return Fail(memory.error());
  Compare(image_name, *image, *memory, read_back);
  return {};
}

int Job::RunIdentify() {
  env_.events.Phase(kPhaseIdentifying);
  if (auto entered = EnterMonitor(); !entered) return Fatal(entered.error());
  if (auto info = Identify(); !info) return Fatal(info.error());
  if (auto restarted = Restart(); !restarted) return Fatal(restarted.error());
  mon_->Close();
  return kExitOk;
}

int Job::RunBackup() {
  env_.events.Phase(kPhaseBackingUp);
  if (auto entered = EnterMonitor(); !entered) return Fatal(entered.error());
  auto info = Identify();
  if (!info) return Fatal(info.error());
  if (auto saved = Save(*info, BackupFileName(*info, env_.program.now()), kFileBackup); !saved) {
    return Fatal(saved.error());
  }
  mon_->Close();
  return kExitOk;
}

int Job::RunUpdate() {
  const std::string& name = request_.image;
  const std::string loading = Sprintf("Loading .X format firmware from '%s'...\n", name.c_str());
  // Judged as the page judges an image chosen (RunJudge), before the port
  // is opened: a refused image sends nothing, and is told as quern -f tells
  // it.
  auto image = [&]() -> Result<DotXFile> {
    auto verdict = JudgeImageFile(PathOf(name));
    if (!verdict) return Fail(verdict.error());
    if (auto refused = RefuseImage(*verdict, kPageStaleChecksums); !refused) return Fail(refused.error());
    return LoadImage(name);
  }();
  if (!image) {
    out().Write(loading);
    return BadImage(image.error());
  }

  env_.events.Phase(request_.backup ? kPhaseBackingUp : kPhaseWriting);
  if (auto entered = EnterMonitor(); !entered) return Fatal(entered.error());
  if (request_.backup) {
    auto info = Identify();
    if (!info) return Fatal(info.error());
    const std::string backup = BackupFileName(*info, env_.program.now(), name);
    if (auto saved = Save(*info, backup, kFileBackup); !saved) return Fatal(saved.error());
    env_.events.Phase(kPhaseWriting);
  }
  // The lines of quern -s BACKUP -f IMAGE from here on.
  out().Write(loading);
  // The command line's bar, and the numbers for the page's own.
  auto written = ProgramReceiver(*mon_, *image, [this](uint32_t addr, uint64_t sent, uint64_t total) {
    out().Write(ProgressLine(addr, sent, total));
    env_.events.Progress(sent, total);
  });
  if (!written) return Fatal(written.error());
  if (request_.check) {
    if (auto checked = ReadBackAndCompare(name); !checked) return Fatal(checked.error());
  }
  mon_->Close();
  return kExitOk;
}

int Job::RunCheck() {
  const std::string& name = request_.image;
  // An image that cannot be read is told before the port is opened.
  if (auto image = LoadImage(name); !image) return BadImage(image.error());
  if (auto checked = ReadBackAndCompare(name); !checked) return Fatal(checked.error());
  mon_->Close();
  return kExitOk;
}

int Job::RunJudge() {
  const std::string path = PathOf(request_.image);
  const std::vector<std::string> info = {"info", path};
  if (RunDotx(info, out(), env_.program.err) != kDotxOk) {
    bad_image_ = true;
    return kExitFatal;
  }
  auto verdict = JudgeImageFile(path);
  if (!verdict) return BadImage(verdict.error());
  env_.events.Verdict(*verdict, RefuseImage(*verdict, kPageStaleChecksums).has_value());
  return kExitOk;
}

int Job::Run() {
  if (request_.job == "identify") return RunIdentify();
  if (request_.job == "backup") return RunBackup();
  if (request_.job == "update") return RunUpdate();
  if (request_.job == "check") return RunCheck();
  return RunJudge();
}

// Takes the job's own options out of `args`; the rest are quern's. Returns
// the error's text for a command-line error, else "".
std::string ParseJob(const std::vector<std::string>& argv, JobRequest& request,
                     std::vector<std::string>& rest) {
  if (argv.empty()) return "no job given";
  request.job = argv[0];
  const bool takes_image = request.job == "update" || request.job == "check" || request.job == "judge";
  if (!takes_image && request.job != "identify" && request.job != "backup") {
    return "unknown job " + request.job;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "-image" && takes_image) {
      if (i + 1 == argv.size()) return "-image needs a file";
      request.image = argv[++i];
    } else if (a == "-backup" && request.job == "update") {
      request.backup = true;
    } else if (a == "-check" && request.job == "update") {
      request.check = true;
    } else {
      rest.push_back(a);
    }
  }
  if (takes_image && request.image.empty()) return request.job + " needs -image FILE";
  return "";
}

}  // namespace

int RunJob(const std::vector<std::string>& argv, JobEnv& env) {
  JobRequest request;
  std::vector<std::string> rest;
  auto end = [&](int status, int32_t kind) {
    env.events.Outcome(status, kind);
    return status;
  };
  if (std::string error = ParseJob(argv, request, rest); !error.empty()) {
    env.program.err.Write("quern: " + error + "\n");
    return end(kExitUsage, kOutcomeUsage);
  }
  if (request.job != "judge") {
    switch (ParseOptions(rest, "quern", request.line, env.program.err)) {
      case ParseOutcome::kHelp:
      case ParseOutcome::kBadUsage: return end(kExitUsage, kOutcomeUsage);
      case ParseOutcome::kRun: break;
    }
  }
  Job job(request, env);
  const int status = job.Run();
  if (job.bad_image_) return end(status, kOutcomeBadImage);
  return end(status, OutcomeKind(status, job.run_, env.port_failure ? env.port_failure() : 0));
}

std::string BackupFileName(const ReceiverInfo& info, std::time_t when,
                           const std::string& image_name) {
  auto trimmed = [](const std::string& s) {
    auto space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0xA0; };
    size_t a = 0;
    size_t b = s.size();
    while (a < b && space(s[a])) ++a;
    while (b > a && space(s[b - 1])) --b;
    return s.substr(a, b - a);
  };
  auto plain = [](const std::string& s) {
    std::string out;
    bool in_run = false;
    for (unsigned char c : s) {
      const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '.' || c == '_';
      if (kept) {
        out += static_cast<char>(c);
      } else if (!in_run) {
        out += '_';
      }
      in_run = !kept;
    }
    return out;
  };
  std::string serial = trimmed(info.SerialNumberString);
  if (serial.empty()) serial = std::to_string(info.SerialNumber);
  const std::tm day = LocalTime(when);
  std::string name = "backup-" + plain(serial) + "-v" + plain(info.VersionText()) +
                     Sprintf("-%04d-%02d-%02d.X", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
  return name == image_name ? "_" + name : name;
}

std::string ReadBackFileName(const std::string& image_name) {
  return image_name == "check.X" ? "check-readback.X" : "check.X";
}

int32_t OutcomeKind(int status, const RunEvents& events, int32_t port_failure) {
  if (status == kExitOk) return kOutcomeOk;
  if (status == kExitUsage) return kOutcomeUsage;
  switch (port_failure) {
    case kPortCancelled: return kOutcomeCancelled;
    case kPortGone: return kOutcomeDisconnected;
    case kPortNone: return kOutcomeNoPort;
    case kPortRefused: return kOutcomePortRefused;
    default: break;
  }
  if (!events.fatal) return kOutcomeFailed;
  if (!events.connected && port_failure == 0) return kOutcomeNoAnswer;
  if (events.fatal->IsFormat()) return kOutcomeBadImage;
  return kOutcomeFailed;
}

}  // namespace quern::web
