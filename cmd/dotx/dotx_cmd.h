// The `dotx` program: shows what a ".X" firmware image holds, and compares
// the target memory of two images.
//
//   dotx info FILE      header fields, one line per block, totals
//   dotx diff A B       ranges where A and B differ or only one covers
//   dotx convert IN OUT another format: .X, raw binary, Intel HEX, S-records
//   dotx -h             usage (also --h, -help, --help)
#ifndef QUERN_CMD_DOTX_DOTX_CMD_H_
#define QUERN_CMD_DOTX_DOTX_CMD_H_

#include <span>
#include <string>

#include "base/io.h"
#include "base/output.h"
#include "dotx/dotx.h"

namespace quern {

// Exit statuses, as cmp and diff use them: diff's 1 says that the images
// differ, so its failures take 2.
inline constexpr int kDotxOk = 0;          // done; diff: same memory
inline constexpr int kDotxFailed = 1;      // info, convert: unreadable file, bad data, failed write
inline constexpr int kDotxDiffer = 1;      // diff: the images differ
inline constexpr int kDotxUsage = 2;       // command-line error
inline constexpr int kDotxDiffFailed = 2;  // diff: a file unreadable, or a failed write

// Runs the program with its arguments (without the program's name). `in` is
// what "-" reads as IN of convert. Reports (and convert's OUT "-") go to
// `out`; errors go to `err` as one line "dotx: ...", followed by the usage
// for command-line errors. Returns the exit status.
int RunDotx(std::span<const std::string> args, ByteReader& in, Output& out, Output& err);
// The same, with the process's standard input as `in`.
int RunDotx(std::span<const std::string> args, Output& out, Output& err);

// dotx's verdict on the .X file at path, as `dotx info` reads and judges it;
// the error is the one `dotx info` prints (without "dotx: ").
Result<ImageVerdict> JudgeImageFile(const std::string& path);

// dotx diff's lines for two images already read, named path_a and path_b
// in them: kDotxOk when they hold the same memory, else kDotxDiffer.
int DiffImages(const DotXFile& a, const std::string& path_a, const DotXFile& b,
               const std::string& path_b, Output& out);

// The program's main: RunDotx, then a failed write of `out` (standard output)
// is reported as the one-line error ("dotx: write standard output: No space
// left on device") with status 1 (2 for diff, whose 1 means "differ").
int DotxMain(std::span<const std::string> args, ByteReader& in, FileOutput& out, Output& err);

}  // namespace quern

#endif  // QUERN_CMD_DOTX_DOTX_CMD_H_
