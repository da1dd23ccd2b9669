// Waiting for a file to change, and the files that a process is writing to
// replace others, one file per system: file_watch_linux.cpp (inotify, and
// /proc for files without a name) and file_watch_posix.cpp (a short sleep,
// then look again; names only; the portable build, which stands in for
// macOS and the BSDs, uses it on Linux).
#ifndef QUERN_TESTS_KIT_FILE_WATCH_H_
#define QUERN_TESTS_KIT_FILE_WATCH_H_

#include <memory>
#include <string>
#include <vector>

namespace quern::kit {

// Watches one file for writes.
class FileWatch {
 public:
  // Null when the file cannot be watched.
  static std::unique_ptr<FileWatch> Start(const std::string& path);
  virtual ~FileWatch() = default;
  // Returns when the file may have changed, or after at most ms milliseconds.
  virtual void WaitForChange(int ms) = 0;
};

// The temporary files ".NAME.XXXXXX" in `folder` (a file replacement's,
// base/file.h), by name.
std::vector<std::string> TemporaryNames(const std::string& folder);

// How many new files the process `pid` is writing in `folder` to replace a
// file there, not yet in place: its temporary files ".NAME.XXXXXX" (all in
// the folder are counted) and, on Linux (file_watch_linux.cpp), the files
// without a name (O_TMPFILE) that it holds open in the folder.
int FilesBeingWritten(int pid, const std::string& folder);

// Whether the programs built here write a new file without a name until it
// is complete (Linux, but not the portable build that stands in for the
// other systems): then a SIGKILL in the middle of a write leaves nothing
// beside the target, where elsewhere it leaves the temporary file.
bool NewFilesHaveNoName();

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_FILE_WATCH_H_
