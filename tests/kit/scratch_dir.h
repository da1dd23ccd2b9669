// A test's scratch folder, on every system.
#ifndef QUERN_TESTS_KIT_SCRATCH_DIR_H_
#define QUERN_TESTS_KIT_SCRATCH_DIR_H_

#include <string>
#include <vector>

namespace quern::kit {

// A new, empty folder in the system's temporary folder, named
// "quern-TAG-" and a random part. Removed with everything in it on
// destruction, even where a test made parts of it read-only.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag = "test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // Empty when the folder could not be made (the test then fails on its
  // first file).
  const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // The names in the folder (or in its subfolder `sub`), sorted.
  std::vector<std::string> Names(const std::string& sub = "") const;

 private:
  std::string path_;
};

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_SCRATCH_DIR_H_
