// Named files kept in memory.
//
// Where the programs have no file system (in the browser, the page gives a
// file as bytes and takes the program's output file back as bytes), the file
// seam (file.h) works on a MemoryFiles instead: file_web.cpp forwards every
// call to the process's store. The rules are file.h's, so the programs above
// cannot tell: a reader sees the bytes the file had when it was opened; a
// replacement becomes the file's content only when committed, and one
// abandoned (destroyed uncommitted, or after a failure) leaves the file as it
// was, or absent. Error texts are the POSIX build's, e.g. "open fw.X: No such
// file or directory".
//
// Names are plain keys: no folders, links or permissions; the empty name
// does not exist.
#ifndef QUERN_BASE_MEMORY_FILES_H_
#define QUERN_BASE_MEMORY_FILES_H_

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/io.h"

namespace quern {

class MemoryFiles {
 public:
  // Stores a copy of the bytes as the file's content, replacing any.
  void Put(const std::string& path, std::span<const uint8_t> bytes);
  // The file's bytes, or null when there is none. The pointer is valid until
  // the file is put, replaced or removed.
  const std::vector<uint8_t>* Find(const std::string& path) const;
  // Removes the file; false when there was none.
  bool Remove(const std::string& path);

  // file.h's operations on these files. A reader keeps the content it opened
  // even when the file is replaced or removed meanwhile. A replacement holds
  // a reference to this store: the store must outlive it.
  Result<std::unique_ptr<ByteReader>> OpenForReading(const std::string& path) const;
  Result<std::unique_ptr<FileReplacement>> StartReplacement(const std::string& path);
  // True when both name one existing file.
  bool SameFile(const std::string& a, const std::string& b) const;

 private:
  using Content = std::shared_ptr<const std::vector<uint8_t>>;
  std::map<std::string, Content, std::less<>> files_;
};

// The process's files, for the file seam of a system without a file system.
MemoryFiles& ProcessFiles();

}  // namespace quern

#endif  // QUERN_BASE_MEMORY_FILES_H_
