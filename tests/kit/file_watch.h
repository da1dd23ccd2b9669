// Waiting for a file to change, one file per system: file_watch_linux.cpp
// (inotify) and file_watch_posix.cpp (a short sleep, then look again; the
// portable build, which stands in for macOS and the BSDs, uses it on Linux).
#ifndef QUERN_TESTS_KIT_FILE_WATCH_H_
#define QUERN_TESTS_KIT_FILE_WATCH_H_

#include <memory>
#include <string>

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

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_FILE_WATCH_H_
