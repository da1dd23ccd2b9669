#include "cmd/dotx/dotx_cmd.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/cmdline.h"
#include "base/file.h"
#include "base/io.h"
#include "base/strings.h"
#include "dotx/convert.h"
#include "dotx/dotx.h"
#include "dotx/memory_view.h"

namespace quern {
namespace {

// What the usage says before the commands and after the options.
constexpr char kAbout[] =
    "Shows what a .X firmware image holds, before it is flashed, and converts\n"
    "images between formats.\n";
constexpr char kNumbersAndStatus[] =
    "Numbers as quern -b takes them: decimal 31, hexadecimal 0x1F, octal 0o37\n"
    "or 037, binary 0b11111.\n"
    "\n"
    "Exit status: 0 done (diff: same memory); 1 diff: images differ, info or\n"
    "convert: file unreadable, bad input data or a failed write; 2 command-line\n"
    "error, or diff: file unreadable.\n";

// The error for a file that is not a .X image; one that another format's
// name or first byte shows is sent to dotx convert.
Error NotDotX(const std::string& path, const Error& e) {
  // The case is recognised by the exact message text, so rewording "bad header magic" in the
  // reader would silently turn the hint off.
  if (e.IsFormat() && e.text() == "bad header magic") {
    auto format = FormatFromFileName(path);
    uint8_t first = 0;
    // The caller's reader is already past the start, so the file is opened again to get at its
    // first byte. A failed open or read is ignored: first then stays 0, which matches neither
    // mark, and the name alone decides.
    if (auto file = OpenFileForReading(path)) (void)(*file)->Read(std::span(&first, 1));
    // Either sign is enough. fw.hex is sent to convert by its name, and so is fw.X when it begins
    // with ':', as Intel HEX does, or 'S', as S-records do. A file called fw.X that begins with
    // anything else falls through to the ordinary error.
    if ((format && format != ImageFormat::kDotX) || first == ':' || first == 'S') {
      return Error::Format(path + ": not a .X image; convert it first with dotx convert");
    }
  }
  return DotXInputError(path, e);
}

// Reads an image as programming reads it (diff compares what the receiver
// would hold), or gives the one-line reason why not.
Result<DotXFile> LoadImage(const std::string& path) {
  auto file = OpenFileForReading(path);
  if (!file) return Fail(file.error());
  auto image = ReadDotX(**file);
  if (!image) return Fail(NotDotX(path, image.error()));
  return image;
}

// Reads the file as it goes, so that memory stays small whatever its size.
int Info(const std::string& path, Output& out, Output& err) {
  auto file = OpenFileForReading(path);
  if (!file) {
    err.Printf("dotx: %s\n", file.error().text().c_str());
    return kDotxFailed;
  }
  auto image = SummarizeDotX(**file, DotXChecks::kStrict);
  if (!image) {
    err.Printf("dotx: %s\n", NotDotX(path, image.error()).text().c_str());
    return kDotxFailed;
  }
  const DotXFile& header = image->Header;
  out.Printf("%s\n", path.c_str());
  out.Printf("  header text       %s\n", Quote(header.HeaderText).c_str());
  out.Printf("  production flag   %u\n", header.ProductionFlag);
  out.Printf("  transfer address  %08X\n", header.TransferAddress);
  out.Printf("  bus width         %u (width base %u)\n", header.DataBusWidth,
             header.DataWidthBase);
  out.Printf("  blocks            %zu\n", image->Blocks.size());
  if (!image->Blocks.empty()) {
    out.Write("\n  block  start     end            bytes  stored    computed\n");
  }
  const ImageVerdict verdict = JudgeImage(*image);
  for (size_t i = 0; i < image->Blocks.size(); ++i) {
    const BlockSummary& b = image->Blocks[i];
    out.Printf("  %5zu  %08X  %08X  %10llu", i, b.StartAddr, b.EndAddr,
               static_cast<unsigned long long>(b.Size));
    if (b.Checksum) {
      bool ok = b.Checksum->stored == b.Checksum->calculated;
      out.Printf("  %08X  %08X  %s\n", b.Checksum->stored, b.Checksum->calculated,
                 ok ? "ok" : "MISMATCH");
    } else {
      out.Write("  -         -         (under 12 bytes, no checksum word)\n");
    }
  }
  out.Printf("\n  total             %llu bytes\n",
             static_cast<unsigned long long>(image->TotalBytes));
  if (verdict.stale_checksums > 0) {
    out.Printf("  checksum words    %d MISMATCH\n", verdict.stale_checksums);
  }
  switch (verdict.address_zero.state) {
    case AddressZero::kOk:
      out.Write("  address 0         ok (8 bytes or more, as programming needs)\n");
      break;
    case AddressZero::kNone:
      out.Write("  address 0         none (written without the halt-pattern protection)\n");
      break;
    case AddressZero::kShort:
      out.Write("  address 0         SHORT (under 8 bytes; programming refuses the image)\n");
      break;
  }
  if (const auto& past = verdict.past_memory) {
    out.Printf("  receiver memory   PAST THE END (block %zu, %08X-%08X, reaches past %08X; "
               "programming refuses the image)\n",
               past->block, past->start, past->end, static_cast<uint32_t>(kReceiverMemorySize - 1));
  } else {
    out.Printf("  receiver memory   ok (every byte within 00000000-%08X)\n",
               static_cast<uint32_t>(kReceiverMemorySize - 1));
  }
  return kDotxOk;
}

}  // namespace

// Stands between two unnamed namespaces to have external linkage while still reaching NotDotX. It
// prints nothing: a failure comes back as the same one-line reason that info would show.
Result<ImageVerdict> JudgeImageFile(const std::string& path) {
  auto file = OpenFileForReading(path);
  if (!file) return Fail(file.error());
  auto image = SummarizeDotX(**file, DotXChecks::kStrict);
  if (!image) return Fail(NotDotX(path, image.error()));
  return JudgeImage(*image);
}

namespace {

// Gives the number with its unit: "1 byte", but "0 bytes" and "2 bytes".
std::string Count(uint64_t n) {
  return Sprintf("%llu byte%s", static_cast<unsigned long long>(n), n == 1 ? "" : "s");
}

int Diff(const std::string& path_a, const std::string& path_b, Output& out, Output& err) {
  auto a = LoadImage(path_a);
  if (!a) {
    err.Printf("dotx: %s\n", a.error().text().c_str());
    return kDotxDiffFailed;
  }
  auto b = LoadImage(path_b);
  if (!b) {
    err.Printf("dotx: %s\n", b.error().text().c_str());
    return kDotxDiffFailed;
  }
  return DiffImages(*a, path_a, *b, path_b, out);
}

}  // namespace

int DiffImages(const DotXFile& a, const std::string& path_a, const DotXFile& b,
               const std::string& path_b, Output& out) {
  std::vector<MemoryRange> ra = MemoryRanges(a);
  std::vector<MemoryRange> rb = MemoryRanges(b);
  std::vector<MemoryDifference> diffs = CompareMemory(ra, rb);
  if (diffs.empty()) {
    uint64_t bytes = 0;
    for (const MemoryRange& r : ra) bytes += r.end - r.start;
    out.Printf("%s and %s hold the same memory (%s)\n", path_a.c_str(), path_b.c_str(),
               Count(bytes).c_str());
    return kDotxOk;
  }
  uint64_t totals[3] = {0, 0, 0};
  for (const MemoryDifference& d : diffs) {
    using Kind = MemoryDifference::Kind;
    const char* what = d.kind == Kind::kDiffer  ? "differ"
                       : d.kind == Kind::kOnlyA ? "only in "
                                                : "only in ";
    const std::string& name = d.kind == Kind::kOnlyA   ? path_a
                              : d.kind == Kind::kOnlyB ? path_b
                                                       : std::string();
    uint64_t n = d.end - d.start;
    totals[static_cast<int>(d.kind)] += n;
    out.Printf("%08X-%08X  %10llu %-6s %s%s\n", static_cast<uint32_t>(d.start),
               static_cast<uint32_t>(d.end - 1), static_cast<unsigned long long>(n),
               n == 1 ? "byte" : "bytes", what, name.c_str());
  }
  out.Printf("%s and %s differ: %s differ, %llu only in %s, %llu only in %s\n",
             path_a.c_str(), path_b.c_str(), Count(totals[0]).c_str(),
             static_cast<unsigned long long>(totals[1]), path_a.c_str(),
             static_cast<unsigned long long>(totals[2]), path_b.c_str());
  return kDotxDiffer;
}

namespace {

int UsageError(const std::string& message, Output& err) {
  err.Printf("dotx: %s\nrun 'dotx -h' for help\n", message.c_str());
  return kDotxUsage;
}

// Hands bytes to an Output, for standard output; the Output keeps its own
// failure.
class OutputWriter : public ByteWriter {
 public:
  explicit OutputWriter(Output& out) : out_(out) {}
  // Reports success whatever happens to the bytes, so WriteImage runs to its end even when
  // standard output has failed. DotxMain finds that failure later through the stream's status.
  Status Write(std::span<const uint8_t> bytes) override {
    out_.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return {};
  }

 private:
  Output& out_;
};

// A number of at most `max`, in the syntax of quern's -b (ParseFlagUnsigned).
Result<uint32_t> ParseNumber(const std::string& text, uint32_t max) {
  auto n = ParseFlagUnsigned(text, max);
  if (!n) {
    // Too large for the option is said with its limit, as before.
    const bool negative = !text.empty() && text[0] == '-';
    if (n.error().text() == "value out of range" && !negative) {
      return Fail(Error::Plain(Sprintf("above 0x%X", max)));
    }
    return Fail(n.error());
  }
  return static_cast<uint32_t>(*n);
}

// Keeps an option's value apart from the fact that it was given, so that Convert can refuse an
// option that does not fit the formats even when its value equals the default. For example, -fill
// 0xFF with .X output is still an error.
struct ConvertFlags {
  std::optional<ImageFormat> from, to;
  ConvertOptions options;
  bool base = false, range = false, fill = false, set_checksums = false;  // given
  std::vector<std::string> given;                   // the options given, in order
};

std::vector<Flag> DotxFlags(ConvertFlags& c) {
  auto format = [&c](const char* name, std::optional<ImageFormat>* target) {
    const std::string help = std::string("the format of ") + (target == &c.from ? "IN" : "OUT");
    return ValueFlag(name, "FORMAT", help, [&c, name, target](const std::string& v) -> Status {
      *target = FormatFromWord(v);
      if (!*target) return Fail(Error::Plain("want x, bin, ihex or srec"));
      c.given.push_back(std::string("-") + name);
      return {};
    });
  };
  return {
      HelpFlag("h", "print this text"),
      format("from", &c.from),
      format("to", &c.to),
      ValueFlag("base", "ADDR", "where raw binary input is loaded (default 0)", [&c](const std::string& v) -> Status {
        auto n = ParseNumber(v, 0xFFFFFFFF);
        if (!n) return Fail(n.error());
        c.options.base = *n;
        c.base = true;
        c.given.push_back("-base");
        return {};
      }),
      ValueFlag("range", "START-END",
                "raw binary output: these addresses, both included\n"
                "(default: the image's lowest to highest address)",
                [&c](const std::string& v) -> Status {
        const size_t dash = v.find('-');
        if (dash == std::string::npos) return Fail(Error::Plain("want START-END"));
        auto first = ParseNumber(v.substr(0, dash), 0xFFFFFFFF);
        if (!first) return Fail(first.error());
        auto last = ParseNumber(v.substr(dash + 1), 0xFFFFFFFF);
        if (!last) return Fail(last.error());
        if (*last < *first) return Fail(Error::Plain("END is below START"));
        c.options.range = AddressRange{*first, *last};
        c.range = true;
        c.given.push_back("-range");
        return {};
      }),
      ValueFlag("fill", "BYTE",
                "raw binary output: the byte where no data is\n"
                "(default 0xFF, as erased flash)",
                [&c](const std::string& v) -> Status {
        auto n = ParseNumber(v, 0xFF);
        if (!n) return Fail(n.error());
        c.options.fill = static_cast<uint8_t>(*n);
        c.fill = true;
        c.given.push_back("-fill");
        return {};
      }),
      Flag{.name = "set-checksums", .kind = Flag::Kind::kBool, .value_name = "",
           .help = ".X output: store every block's checksum word, also\n"
                   "where that changes the data",
           .default_text = "", .set = [&c](const std::string& v) -> Status {
             auto on = ParseFlagBool(v);
             if (!on) return Fail(on.error());
             c.options.set_checksums = *on;
             c.set_checksums = true;
             c.given.push_back("-set-checksums");
             return {};
           }},
  };
}

// Gives the words that -from and -to take, for use in messages. The return after the switch is
// reached only by a value outside the enumeration.
const char* FormatWord(ImageFormat f) {
  switch (f) {
    case ImageFormat::kDotX: return "x";
    case ImageFormat::kBinary: return "bin";
    case ImageFormat::kIntelHex: return "ihex";
    case ImageFormat::kSRecord: return "srec";
  }
  return "?";
}

int Convert(const std::string& in_path, const std::string& out_path, const ConvertFlags& c,
            ByteReader& stdin_reader, Output& out, Output& err) {
  auto format_of = [&](const std::optional<ImageFormat>& given, const std::string& path,
                       const char* flag, const char* what) -> Result<ImageFormat> {
    if (given) return *given;
    if (path == "-") return Fail(Error::Plain(Sprintf("give %s when %s is -", flag, what)));
    if (auto f = FormatFromFileName(path)) return *f;
    return Fail(Error::Plain(Sprintf("cannot tell the format of %s from its name; give %s",
                                     path.c_str(), flag)));
  };
  auto from = format_of(c.from, in_path, "-from", "IN");
  if (!from) return UsageError(from.error().text(), err);
  auto to = format_of(c.to, out_path, "-to", "OUT");
  if (!to) return UsageError(to.error().text(), err);
  if (c.base && *from != ImageFormat::kBinary) {
    return UsageError(Sprintf("-base applies to bin input, not %s", FormatWord(*from)), err);
  }
  for (auto [given, name] : {std::pair{c.range, "-range"}, std::pair{c.fill, "-fill"}}) {
    if (given && *to != ImageFormat::kBinary) {
      return UsageError(Sprintf("%s applies to bin output, not %s", name, FormatWord(*to)), err);
    }
  }
  if (c.set_checksums && *to != ImageFormat::kDotX) {
    return UsageError(Sprintf("-set-checksums applies to x output, not %s", FormatWord(*to)), err);
  }
  if (in_path != "-" && out_path != "-") {
    auto same = SameFile(in_path, out_path);
    if (!same) {
      err.Printf("dotx: %s\n", same.error().text().c_str());
      return kDotxFailed;
    }
    if (*same) return UsageError(in_path + " and " + out_path + " are the same file", err);
  }

  std::unique_ptr<ByteReader> file;
  ByteReader* in = &stdin_reader;
  if (in_path != "-") {
    auto opened = OpenFileForReading(in_path);
    if (!opened) {
      err.Printf("dotx: %s\n", opened.error().text().c_str());
      return kDotxFailed;
    }
    file = std::move(*opened);
    in = file.get();
  }
  auto image = ReadImage(*from, *in, in_path == "-" ? "standard input" : in_path, c.options);
  file.reset();
  if (!image) {
    err.Printf("dotx: %s\n", image.error().text().c_str());
    return kDotxFailed;
  }
  // Refused before OUT is opened, so that nothing is written.
  Status written = CheckImageOutput(*image, *to, c.options);
  if (written && out_path == "-") {
    OutputWriter writer(out);
    written = WriteImage(*image, *to, c.options, writer);
  } else if (written) {
    written = ReplaceFile(out_path, [&](ByteWriter& w) { return WriteImage(*image, *to, c.options, w); });
  }
  if (!written) {
    err.Printf("dotx: %s\n", written.error().text().c_str());
    return kDotxFailed;
  }
  return kDotxOk;
}

}  // namespace

namespace {

// One command of dotx: what drives its dispatch, its line in the usage
// synopsis and its paragraph in the help.
struct Command {
  const char* name;
  const char* synopsis;       // what follows "dotx NAME" in the usage
  size_t files;               // the operands it takes after its name
  const char* files_error;    // the command-line error for another count
  const char* help;           // its paragraph; "\n" starts an indented line
  int (*run)(const std::vector<std::string>& files, const ConvertFlags& c, ByteReader& in,
             Output& out, Output& err);
};

const Command kCommands[] = {
    {"info", "FILE", 1, "info takes one file",
     "prints the header fields, one line per block (address range,\n"
     "byte count, stored and recomputed checksum word), the total byte\n"
     "count, what programming makes of address 0: ok (protected by\n"
     "the halt pattern), none (written without it) or SHORT (refused),\n"
     "and whether every byte lies in the receiver's 24-bit memory: ok, or\n"
     "PAST THE END (refused: the receiver would write it over low memory).",
     [](const std::vector<std::string>& f, const ConvertFlags&, ByteReader&, Output& out,
        Output& err) { return Info(f[0], out, err); }},
    {"diff", "FILE_A FILE_B", 2, "diff takes two files",
     "compares the target memory two images describe (where blocks\n"
     "overlap, the later block's byte wins, as when flashed in order)\n"
     "and lists the ranges that differ and those only one image covers.\n"
     "To check a flash, save the receiver's firmware after writing and\n"
     "compare it with the file written. Writing a .X file stores a freshly\n"
     "computed checksum word 12 bytes before the end of each block, so the\n"
     "saved image differs at those words if the flashed file's were stale.",
     [](const std::vector<std::string>& f, const ConvertFlags&, ByteReader&, Output& out,
        Output& err) { return Diff(f[0], f[1], out, err); }},
    {"convert",
     "[-from FORMAT] [-to FORMAT] [-base ADDR] [-range START-END]\n"
     "[-fill BYTE] [-set-checksums] IN OUT",
     2, "convert takes two files, IN and OUT",
     "reads IN and writes OUT in another format: x (.X image), bin\n"
     "(raw binary), ihex (Intel HEX) or srec (Motorola S-records). Without\n"
     "-from or -to the format comes from the file name: .X; .bin; .hex,\n"
     ".ihex, .ihx; .srec, .s19, .s28, .s37, .mot. IN or OUT may be - for\n"
     "standard input or output (then give the format). No byte of data\n"
     "changes unless asked: a .X image keeps its blocks; binary, HEX and\n"
     "S-records become one block per stretch of contiguous data, in address\n"
     "order. Where a block's checksum word (12 bytes before its end) would\n"
     "change its data, writing a .X file is refused; -set-checksums stores\n"
     "the words, which is what makes a patched image acceptable to the\n"
     "receiver. OUT is replaced only when the conversion is complete; an\n"
     "OUT that is not a regular file (a device, a pipe) is written directly.",
     [](const std::vector<std::string>& f, const ConvertFlags& c, ByteReader& in, Output& out,
        Output& err) { return Convert(f[0], f[1], c, in, out, err); }},
};

// `text` with every line after the first indented by `indent` spaces.
std::string Indented(const std::string& text, size_t indent) {
  std::string r;
  for (char ch : text) {
    r += ch;
    if (ch == '\n') r.append(indent, ' ');
  }
  return r;
}

// The help text, from the command table and the option table.
std::string UsageText(std::span<const Flag> flags) {
  constexpr size_t kSynopsisIndent = 7;  // under "dotx" after "Usage: "
  constexpr size_t kOptionColumn = 21;
  std::string text;
  for (const Command& cmd : kCommands) {
    text += text.empty() ? "Usage: " : std::string(kSynopsisIndent, ' ');
    const std::string lead = std::string("dotx ") + cmd.name + " ";
    text += lead + Indented(cmd.synopsis, kSynopsisIndent + lead.size()) + "\n";
  }
  text += std::string(kSynopsisIndent, ' ') + "dotx -h\n\n";
  text += kAbout;
  text += "\n";
  for (const Command& cmd : kCommands) {
    text += std::string("  ") + cmd.name + "  " + Indented(cmd.help, 8) + "\n";
  }
  text += "\nOptions (one or two dashes):\n";
  for (const Flag& flag : flags) {
    std::string entry = "  -" + flag.name;
    if (flag.kind == Flag::Kind::kHelp) entry += ", -help";
    if (!flag.value_name.empty()) entry += " " + flag.value_name;
    entry.resize(std::max(entry.size() + 1, kOptionColumn), ' ');
    text += entry + Indented(flag.help, kOptionColumn) + "\n";
  }
  text += kNumbersAndStatus;
  return text;
}

// RunDotx, telling also which command ran ("" when none did).
int Run(std::span<const std::string> args, ByteReader& in, Output& out, Output& err,
        std::string& command_run) {
  // Options take one or two dashes, as quern's do, anywhere among the
  // operands; "--" ends them, so that a file name may begin with a dash.
  ConvertFlags convert;
  const std::vector<Flag> flags = DotxFlags(convert);
  auto parsed = ParseFlags(args, flags, Operands::kMixed);
  if (!parsed) {
    const FlagError& e = parsed.error();
    if (e.kind == FlagError::Kind::kUndefined || e.kind == FlagError::Kind::kBadSyntax) {
      return UsageError("unknown option " + e.arg, err);
    }
    return UsageError(e.text, err);
  }
  if (parsed->help) {
    out.Write(UsageText(flags));
    return kDotxOk;
  }
  const std::vector<std::string>& words = parsed->operands;
  if (words.empty()) return UsageError("no command given", err);
  const std::string& command = words[0];
  command_run = command;
  if (command != "convert" && !convert.given.empty()) {
    return UsageError(convert.given.front() + " applies to convert only", err);
  }
  for (const Command& cmd : kCommands) {
    if (command != cmd.name) continue;
    if (words.size() != cmd.files + 1) return UsageError(cmd.files_error, err);
    const std::vector<std::string> files(words.begin() + 1, words.end());
    return cmd.run(files, convert, in, out, err);
  }
  return UsageError("unknown command " + Quote(command), err);
}

}  // namespace

// Drops the command's name and does not look at whether out failed; a caller that needs this uses
// DotxMain.
int RunDotx(std::span<const std::string> args, ByteReader& in, Output& out, Output& err) {
  std::string command;
  return Run(args, in, out, err, command);
}

// Binds the process's standard input, which is read only when convert is given - as IN.
int RunDotx(std::span<const std::string> args, Output& out, Output& err) {
  return RunDotx(args, StandardInput(), out, err);
}

int DotxMain(std::span<const std::string> args, ByteReader& in, FileOutput& out, Output& err) {
  std::string command;
  const int status = Run(args, in, out, err, command);
  if (auto s = out.status(); !s) {
    err.Printf("dotx: %s\n", s.error().text().c_str());
    // diff's 1 says that the images differ; its trouble is 2.
    return command == "diff" ? kDotxDiffFailed : kDotxFailed;
  }
  return status;
}

}  // namespace quern
