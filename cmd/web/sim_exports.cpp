// sim.wasm's entry points: quern-sim's engine for the page's worker, which
// carries the bytes and the time (cmd/web/web_api.h).
#include <cstring>
#include <memory>

#include "base/output.h"
#include "cmd/quern-sim/sim_image.h"
#include "cmd/quern-sim/sim_options.h"
#include "cmd/quern-sim/sim_trace_file.h"
#include "cmd/web/command_line.h"
#include "cmd/web/web_api.h"
#include "sim/line_model.h"
#include "sim/sim_receiver.h"
#include "sim/trace_replay.h"

namespace quern::web {

namespace {

std::unique_ptr<sim::SimReceiver> g_sim;
// During a replay both objects exist: sim_feed goes to the replayer, while sim_advance, sim_save,
// the memory calls and the listen and mode queries still use g_sim.
std::unique_ptr<sim::TraceReplayer> g_replay;  // with -replay: plays instead of g_sim
bool g_hung_up = false;                         // a replayed device vanished
bool g_complained = false;                      // the replay's difference was printed
std::vector<uint8_t> g_answers;  // the record block of the last feed
std::vector<uint8_t> g_memory;   // the bytes of the last memory read

void Complain(const std::string& text) { StderrOutput().Write("quern-sim: " + text + "\n"); }

// Lowest byte first, whatever the host's order: 0x0102 is appended as 02 01 00 00.
void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Zero, negative and NaN times all become 0, since NaN > 0 is false; a fraction is cut off, so
// 12.9 gives 12.
int64_t Ms(double ms) { return ms > 0 ? static_cast<int64_t>(ms) : 0; }

}  // namespace

extern "C" {

int32_t sim_create(const char* argv, int32_t len) {
  std::vector<std::string> args = SplitCommandLine(argv, len);
  if (!args.empty()) args.erase(args.begin());  // the program's name
  auto parsed = sim::ParseSimOptions(args);
  if (!parsed) {
    Complain(parsed.error().text() + " (see quern-sim -h)");
    return 2;
  }
  if (parsed->help) {
    StdoutOutput().Write(sim::SimUsage());
    return 0;
  }
  // The new receiver stays local until everything has loaded, so bad options or unreadable
  // firmware leave the earlier receiver, replay and flags as they were.
  auto receiver = std::make_unique<sim::SimReceiver>(parsed->config);
  if (!parsed->firmware.empty()) {
    if (auto ok = sim::LoadFirmwareFile(*receiver, parsed->firmware); !ok) {
      Complain(ok.error().text());
      return 1;
    }
  }
  g_replay.reset();
  g_hung_up = g_complained = false;
  if (!parsed->replay.empty()) {
    auto trace = sim::ReadTraceFile(parsed->replay);
    if (!trace) {
      Complain(trace.error().text());
      return 1;
    }
    g_replay = std::make_unique<sim::TraceReplayer>(std::move(*trace), parsed->speed);
  }
  g_sim = std::move(receiver);
  return 0;
}

int32_t sim_feed(const uint8_t* bytes, int32_t len, uint32_t baud, int32_t parity, uint32_t data_bits,
                 uint32_t stop_bits, double now_ms) {
  // Cleared before the receiver check, so a feed without a receiver cannot leave the previous
  // block to be read as its answer.
  g_answers.clear();
  if (!g_sim) return 0;
  const sim::HostSetting host{baud, parity, true, data_bits, stop_bits};
  // The cast gives both branches the common base type; the conditional operator could not
  // otherwise join two different engine classes.
  sim::LineEngine& engine = g_replay ? static_cast<sim::LineEngine&>(*g_replay) : *g_sim;
  auto answers = engine.Feed(std::span<const uint8_t>(bytes, len > 0 ? static_cast<size_t>(len) : 0),
                             host, Ms(now_ms));
  // The failure can still be set on later feeds, so the flag limits the message to one per
  // sim_create.
  if (g_replay && g_replay->failure() && !g_complained) {
    Complain(g_replay->failure()->text());
    g_complained = true;
  }
  for (const auto& answer : answers) {
    if (answer.hang_up) {
      // Answers before the hang-up stay in the block and any after it are dropped. The flag holds
      // until a later sim_create resets it.
      g_hung_up = true;
      break;
    }
    // Each record is an 8-byte head and its bytes: a 3-byte answer due after 5 ms is 05 00 00 00
    // 03 00 00 00 and the 3 bytes, 11 in all.
    AppendLE32(g_answers, static_cast<uint32_t>(answer.delay_ms));
    AppendLE32(g_answers, static_cast<uint32_t>(answer.bytes.size()));
    g_answers.insert(g_answers.end(), answer.bytes.begin(), answer.bytes.end());
  }
  return static_cast<int32_t>(g_answers.size());
}

const uint8_t* sim_answers() { return g_answers.data(); }

double sim_wire_us(int32_t count, uint32_t baud, uint32_t data_bits, uint32_t stop_bits, int32_t parity) {
  return static_cast<double>(sim::WireTimeUs(count > 0 ? static_cast<size_t>(count) : 0,
                                             sim::WireFormat{baud, data_bits, stop_bits, parity}));
}

void sim_advance(double now_ms) {
  if (g_sim) g_sim->AdvanceTo(Ms(now_ms));
}

int32_t sim_save(const char* path, int32_t path_len) {
  if (!g_sim) {
    Complain("no simulated receiver");
    return 1;
  }
  if (auto ok = sim::SaveFirmwareFile(*g_sim, PathOf(path, path_len)); !ok) {
    Complain(ok.error().text());
    return 1;
  }
  return 0;
}

// The pointer leads into g_memory, so the next successful read replaces what it shows. Without a
// receiver, or for a length of zero or less, the result is null and g_memory is untouched.
const uint8_t* sim_read_memory(uint32_t addr, int32_t len) {
  if (!g_sim || len <= 0) return nullptr;
  g_memory = g_sim->ReadMemory(addr, static_cast<size_t>(len));
  return g_memory.data();
}

void sim_write_memory(uint32_t addr, const uint8_t* bytes, int32_t len) {
  if (g_sim && len > 0) g_sim->WriteMemory(addr, std::span<const uint8_t>(bytes, static_cast<size_t>(len)));
}

uint32_t sim_listen_baud() { return g_sim ? g_sim->listen().baud : 0; }

int32_t sim_listen_parity() { return g_sim ? g_sim->listen().parity : 0; }

int32_t sim_replay_state() {
  if (!g_replay) return 0;
  // Failure is tested before Over(), so a replay that has failed reports 3 even if it has also
  // reached its end.
  if (g_replay->failure()) return 3;
  return g_replay->Over() ? 2 : 1;
}

int32_t sim_hung_up() { return g_hung_up ? 1 : 0; }

int32_t sim_mode() { return g_sim ? static_cast<int32_t>(g_sim->mode()) : -1; }

}  // extern "C"

}  // namespace quern::web
