#include "cmd/quern/run_flow.h"

#include "base/file.h"
#include "cmd/quern/console.h"
#include "cmd/quern/save_file.h"
#include "dotx/dotx.h"
#include "monitor/monitor.h"
#include "monitor/progress_bar.h"
#include "monitor/transfer.h"

namespace quern {
namespace {

Status SaveFirmware(Monitor& mon, const std::string& path, Output& out) {
  out.Printf("Saving .X format firmware to '%s'...\n", path.c_str());
  // The capture is complete in memory before the path is touched, so a failed one cannot harm an
  // existing file.
  auto image = CaptureReceiverFirmware(mon);
  if (!image) return Fail(image.error());
  return SaveDotXFile(*image, path);
}

Status WriteFirmware(Monitor& mon, const std::string& path, Output& out,
                     const ProgressHook& progress) {
  out.Printf("Loading .X format firmware from '%s'...\n", path.c_str());
  Result<DotXFile> image = [&]() -> Result<DotXFile> {
    auto file = OpenFileForReading(path);
    if (!file) return Fail(file.error());
    return ReadDotX(**file);
  }();  // the file is closed here, before the receiver is touched
  if (!image) return Fail(image.error());
  // Judged as dotx info and the page judge it, before the first write
  // request: nothing is written and the receiver is not reset.
  if (auto refused = RefuseImage(JudgeImage(SummarizeImage(*image)), kCommandLineStaleChecksums);
      !refused) {
    return refused;
  }
  // The command line's bar, redrawn in place before each record; the page
  // hears the numbers through `progress` and draws its own.
  return ProgramReceiver(mon, *image, [&](uint32_t addr, uint64_t sent, uint64_t total) {
    out.Write(ProgressLine(addr, sent, total));
    if (progress) progress(sent, total);
  });
}

}  // namespace

Result<int> RunFlow(std::unique_ptr<Receiver> receiver, const QuernOptions& options,
                    RunFlowEnv& env) {
  auto mon = NewMonitor(std::move(receiver), env.out, env.sleeper);
  mon->Dummy = mon->receiver().Dummy;
  if (auto started = mon->StartMonitor(); !started) return Fail(started.error());

  if (options.interactiveMonitor) {
    auto reader = env.open_line_reader();
    if (!reader) {
      env.err.Write(reader.error().text() + "\n");
      mon->Close();
      return 2;
    }
    if (auto ran = runMonitor(*mon, **reader, env.out); !ran) return Fail(ran.error());
  } else {
    if (!options.outFile.empty()) {
      if (auto saved = SaveFirmware(*mon, options.outFile, env.out); !saved) {
        return Fail(saved.error());
      }
    }
    if (!options.inFile.empty()) {
      if (auto written = WriteFirmware(*mon, options.inFile, env.out, env.progress); !written) {
        return Fail(written.error());
      }
    }
  }
  mon->Close();  // a dummy link has nothing to close
  return 0;
}

}  // namespace quern
