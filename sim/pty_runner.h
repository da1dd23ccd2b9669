// Plays a LineEngine (a SimReceiver, a TraceReplayer) on the master side of a pseudo-terminal, on a thread.
//
// The host opens the slave side like any serial device. The runner watches
// the host's line setting from the master side (on Linux the master sees the
// slave's termios, an exact BOTHER rate included, but of the parity only
// PARODD), feeds each chunk of bytes to the engine with the setting seen when
// it was read, and writes the engine's answers back when they are due. It
// keeps the slave open itself, so the pty does not hang up between the
// host's opens and closes.
//
// Time is the steady clock in milliseconds since Start.
//
// Pacing (off by default): bytes move at the wire speed of the host's current
// setting, 10 bits a byte, 11 with parity. A request counts as received only
// when its last byte would have arrived, and an answer is handed over only
// when its last byte would have arrived, one after the other on each
// direction of the line. Without pacing, answers go out as soon as they are
// due. A host that does not read holds its answers back (they go out, in
// order, when it reads again) but never the runner: Stop always returns.
//
// Recording: with a TraceRecorder, every chunk the host wrote (with the
// setting seen, at the time it counts as received) and every chunk handed
// over to the host is recorded.
//
// An engine that is over (a replay played or failed) gets its due answers
// handed over; then the runner lets go of the slave and ends when the host
// has closed it too, still checking whatever the host writes until then. An
// answer that hangs up closes the master: the host's device is gone.
//
// Thread safety: the engine is used on the runner's thread only, under a
// lock; Inspect() runs a function on it under the same lock.
#ifndef QUERN_SIM_PTY_RUNNER_H_
#define QUERN_SIM_PTY_RUNNER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/output.h"
#include "sim/line_engine.h"
#include "sim/sim_receiver.h"
#include "sim/trace_recorder.h"

namespace quern::sim {

struct PtyOptions {
  bool pace = false;
  // When set, every chunk in and out and every change of mode or listening
  // setting is logged here, one line each ("quern-sim: ..."). Must outlive
  // the runner.
  Output* trace = nullptr;
  // When set, the session is recorded here (under the runner's lock; read it
  // after Stop). Must outlive the runner.
  TraceRecorder* record = nullptr;
  // Called once on the runner's thread when it ends by itself: the engine is
  // over and the host let go, or the line was hung up.
  std::function<void()> on_end;
};

class PtyRunner {
 public:
  // Makes a new pty and starts playing `engine` on it. `engine` must outlive
  // the runner. Errors name the failing call, e.g. "posix_openpt: No such file
  // or directory".
  static Result<std::unique_ptr<PtyRunner>> Start(LineEngine& engine, PtyOptions options = {});

  // Plays `engine` on a master the caller made (not owned; must stay open until
  // Stop); the runner puts it into non-blocking mode. The caller keeps the
  // slave open.
  static Result<std::unique_ptr<PtyRunner>> Attach(LineEngine& engine, int master_fd,
                                                   PtyOptions options = {});

  ~PtyRunner();
  PtyRunner(const PtyRunner&) = delete;
  PtyRunner& operator=(const PtyRunner&) = delete;

  // The slave's path, e.g. /dev/pts/7 (empty after Attach).
  const std::string& slave_path() const { return slave_path_; }

  // Stops the thread; the engine keeps its state. Idempotent.
  void Stop();

  // Runs f on the engine, which must be a SimReceiver, under the runner's lock.
  void Inspect(const std::function<void(SimReceiver&)>& f);

 private:
  struct LoopState;
  PtyRunner(LineEngine& engine, PtyOptions options) : engine_(engine), options_(options) {}
  Status Launch();
  void Loop();
  // The loop's steps; false from a step ends the loop.
  void FeedDue(LoopState& s, int64_t now);
  bool HandOverDue(LoopState& s, int64_t now);
  int64_t WaitUs(const LoopState& s, int64_t now);
  bool WaitAndRead(LoopState& s, int64_t wait_us);
  void ReadHost(LoopState& s);
  void NoteChanges(LoopState& s);
  void WatchSetting(LoopState& s);
  void Trace(const std::string& line);
  void HangUp();

  LineEngine& engine_;
  PtyOptions options_;
  std::string slave_path_;
  int master_ = -1;
  bool own_master_ = false;
  int slave_ = -1;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::thread thread_;
};

}  // namespace quern::sim

#endif  // QUERN_SIM_PTY_RUNNER_H_
