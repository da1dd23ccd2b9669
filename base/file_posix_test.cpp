// The POSIX file seam on the real file system, in a scratch folder.
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>

#include "tests/kit/fifo_posix.h"
#include "tests/kit/process.h"
#include "tests/kit/scratch_dir.h"

namespace quern {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

class FileTest : public ::testing::Test {
 protected:
  // Stops the test before its body runs when there is no scratch folder. With an empty `dir_`,
  // Path("a") would be "/a", a name in the root folder.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }

  std::string Path(const std::string& name) { return dir_ + "/" + name; }
  // A failed read comes back as its error text in angle brackets, so a comparison with the
  // expected contents fails and shows the reason.
  static std::string Contents(const std::string& path) {
    auto bytes = ReadWholeFile(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<" + bytes.error().text() + ">";
  }
  // Sets up the starting state with plain stdio, so a test's "old" file does not depend on the
  // replacement code it checks.
  void WriteFile(const std::string& path, std::string_view text) {
    auto f = std::fopen(path.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Every name in the folder, recursively, sorted ("sub/x").
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    AddNames("", names);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Recurses with the folder's name as the new prefix, appending to the one shared list.
  // symlink_status looks at the entry itself, so a link to a folder is listed but not entered;
  // otherwise its contents would appear twice and a link to a parent would recurse without end.
  void AddNames(const std::string& prefix, std::vector<std::string>& names) {
    for (const auto& e : fs::directory_iterator(dir_ + "/" + prefix)) {
      std::string name = prefix + e.path().filename().string();
      names.push_back(name);
      if (fs::is_directory(fs::symlink_status(e.path()))) AddNames(name + "/", names);
    }
  }
  // While `name` is being replaced: the old file, and beside it either its
  // temporary file ".NAME.XXXXXX" or nothing (a new file without a name,
  // on Linux; file_unnamed_linux_test.cpp asks for that there).
  bool OldFileAndAtMostItsTemporary(const std::string& name) {
    std::vector<std::string> names = Names();
    // std::erase returns how many entries it removed: anything but 1 means the old file is gone.
    // What stays in `names` is whatever lies beside it.
    if (std::erase(names, name) != 1) return false;
    // The 8 is two dots and six suffix characters: for "fw.X" the temporary name has 4 + 8 = 12
    // characters, as in ".fw.X.abcdef".
    return names.empty() ||
           (names.size() == 1 && names[0].starts_with("." + name + ".") &&
            names[0].size() == name.size() + 8);
  }
  static Status WriteText(const std::string& path, std::string_view text) {
    return ReplaceFile(path, [&](ByteWriter& w) { return w.Write(Bytes(text)); });
  }
  // The count includes the descriptor that the directory iteration itself holds open, so only the
  // difference between two calls means anything.
  static int OpenDescriptors() {
    return static_cast<int>(std::distance(fs::directory_iterator("/proc/self/fd"),
                                          fs::directory_iterator()));
  }

  // Must be declared before `dir_`, which is initialised from it; members are built in declaration
  // order.
  kit::ScratchDir scratch_{"file"};
  std::string dir_ = scratch_.path();
};

TEST_F(FileTest, ReaderReadsTheBytesAndClosesItsFile) {
  // The explicit length 7 keeps the bytes after the embedded NUL, which a plain C string would cut
  // off at "a\r\nb". The CR LF and 0x1a would show up any text-mode translation.
  WriteFile(Path("in.X"), std::string("a\r\nb\0c\x1a", 7));
  int before = OpenDescriptors();
  {
    auto reader = OpenFileForReading(Path("in.X"));
    ASSERT_TRUE(reader.has_value()) << reader.error().text();
    EXPECT_EQ((*reader)->Remaining(), 7u);
    uint8_t buf[16];
    auto n = (*reader)->Read(buf);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(std::string(buf, buf + *n), std::string("a\r\nb\0c\x1a", 7));
    // At the end of the file a read succeeds with a count of 0; it is not an error.
    EXPECT_EQ((*reader)->Read(buf), 0u);
    // The reader still lives here and holds exactly one descriptor. The same count after the block
    // shows that its destructor gave it back.
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(FileTest, ReaderErrorsNameTheFile) {
  auto missing = OpenFileForReading(Path("none.X"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + Path("none.X") + ": No such file or directory");

  fs::create_directory(Path("d"));
  // POSIX lets a folder be opened read-only, so the open succeeds and the error appears only at
  // the first read.
  auto folder = OpenFileForReading(Path("d"));
  ASSERT_TRUE(folder.has_value());
  uint8_t buf[4];
  auto n = (*folder)->Read(buf);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "read " + Path("d") + ": Is a directory");
}

// Where the bytes land for each arrangement of names at the target, and
// that nothing else is left in the folder.
TEST_F(FileTest, ReplacesTheFileThatTheNameLeadsTo) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> links;  // name, link text
    std::vector<std::string> files;                          // existing, holding "old"
    std::string name;                                        // given to ReplaceFile
    std::string written;                                     // where "new" must land
  };
  // Link texts are relative to the folder holding the link. In the chain, "a.X" leads to
  // "sub/b.X", whose text "c.X" then means "sub/c.X", not "c.X" at the top.
  const std::vector<Case> cases = {
      {"new file", {}, {}, "out.X", "out.X"},
      {"existing file", {}, {"out.X"}, "out.X", "out.X"},
      {"link to a file", {{"link.X", "real.X"}}, {"real.X"}, "link.X", "real.X"},
      {"dangling link", {{"link.X", "real.X"}}, {}, "link.X", "real.X"},
      {"dangling link into a folder", {{"link.X", "sub/real.X"}}, {}, "link.X", "sub/real.X"},
      {"link in a folder, relative to it", {{"sub/link.X", "../real.X"}}, {}, "sub/link.X",
       "real.X"},
      {"chain of links", {{"a.X", "sub/b.X"}, {"sub/b.X", "c.X"}}, {"sub/c.X"}, "a.X",
       "sub/c.X"},
      {"dangling absolute link", {{"link.X", "@/real.X"}}, {}, "link.X", "real.X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the scratch folder itself along with the last case's files; creating "sub" on the
    // next line brings both folders back.
    fs::remove_all(dir_);
    fs::create_directories(Path("sub"));
    std::vector<std::string> expected = {"sub"};
    for (const auto& [name, text] : c.links) {
      // A leading '@' stands for the scratch folder, whose path is known only at run time:
      // "@/real.X" becomes `dir_` + "/real.X".
      std::string target = text.starts_with('@') ? dir_ + text.substr(1) : text;
      fs::create_symlink(target, Path(name));
      expected.push_back(name);
    }
    for (const auto& name : c.files) WriteFile(Path(name), "old");
    // The entries of `files` need no adding of their own: where a case has one, it is also the
    // file that gets written.
    expected.push_back(c.written);
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());

    auto saved = WriteText(Path(c.name), "new");
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
    EXPECT_EQ(Contents(Path(c.written)), "new");
    // Renaming the new file over the link would give the right contents under the given name but
    // destroy the link, so each link is checked to be one still.
    for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(Path(link.first))) << link.first;
    EXPECT_EQ(Names(), expected);
  }
}

// A new file gets the creation mode; a replaced one keeps its mode, and its
// owner and group where the process may set them (here only as root).
TEST_F(FileTest, NewFileGetsTheCreationModeAndAReplacedOneKeepsItsOwnMode) {
  WriteFile(Path("fw.X"), "old");
  // 0604 differs from the 0640 that a new file gets under the umask set below, so a kept mode
  // cannot be mistaken for a fresh one.
  chmod(Path("fw.X").c_str(), 0604);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(Path("fw.X").c_str(), 1234, 5678), 0);
  }
  mode_t old_mask = umask(027);
  auto saved = WriteText(Path("fw.X"), "new");
  auto created = WriteText(Path("new.X"), "new");
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the test early.
  umask(old_mask);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  ASSERT_TRUE(created.has_value()) << created.error().text();
  struct stat st {};
  ASSERT_EQ(stat(Path("fw.X").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(Contents(Path("fw.X")), "new");
  ASSERT_EQ(stat(Path("new.X").c_str(), &st), 0);
  // 0666 with the bits of umask 027 cleared is 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Runs `body` in a child process that has given up root (when the test runs
// as root) and returns its exit status; -1 when it could not.
int AsUnprivilegedUser(const std::function<int()>& body) {
  auto child = kit::Child::Fork([&] {
    // The group goes first: once the user id is no longer root, the process may not change its
    // group.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 99;
    return body();
  });
  if (!child) return -1;
  auto exit = (*child)->Wait(60000);
  return exit && exit->exited ? exit->code : -1;
}

// A file the user may not write is refused in a folder the user may write,
// as an ordinary open would refuse it.
TEST_F(FileTest, FileTheUserMayNotWriteIsRefused) {
  // Opens the folder to the unprivileged child, so that a refusal can come only from the file's
  // own mode and not from the folder's.
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  WriteFile(Path("ro.X"), "old");
  chmod(Path("ro.X").c_str(), 0444);
  const std::string want = "create " + Path("ro.X") + ": Permission denied";
  const int status = AsUnprivilegedUser([&] {
    auto saved = WriteText(Path("ro.X"), "new");
    // Exit status 0 means refused with the expected text, 1 that the write went through, 2 that it
    // failed with another error.
    return saved.has_value() ? 1 : saved.error().text() == want ? 0 : 2;
  });
  ASSERT_NE(status, 99) << "could not drop to an unprivileged user";
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Contents(Path("ro.X")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"ro.X"});
}

// An output that is not a regular file is written directly: a FIFO keeps its
// reader, a device stays a device, /dev/fd/N reaches a pipe.
TEST_F(FileTest, TargetThatIsNotARegularFileIsWrittenDirectly) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  std::string got;
  // The reader needs its own thread because a FIFO cannot be opened for writing in the ordinary
  // way until someone has it open for reading. `got` may be read only after the join, which must
  // also come before any ASSERT: destroying a joinable thread ends the process.
  std::thread reader([&] { got = kit::DrainFifo(Path("fifo"), 10000); });
  auto saved = WriteText(Path("fifo"), "through the fifo");
  reader.join();
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(got, "through the fifo");
  struct stat st {};
  ASSERT_EQ(lstat(Path("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  saved = WriteText("/dev/fd/" + std::to_string(pipe_fds[1]), "into the pipe");
  // With the writing end closed, the read below meets the end of the pipe instead of blocking if
  // nothing was written. The short text fits in the pipe's buffer, so no reader has to run during
  // the write.
  close(pipe_fds[1]);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  char buf[64];
  ssize_t n = read(pipe_fds[0], buf, sizeof buf);
  close(pipe_fds[0]);
  // A failed read returns -1; clamping it to 0 gives an empty string and a failed comparison
  // rather than a huge length.
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "into the pipe");

  // A character device like /dev/null, made here (root only).
  struct stat null_device {};
  // Without the privilege to make devices mknod fails, and this part is skipped without failing
  // the test.
  if (stat("/dev/null", &null_device) == 0 &&
      mknod(Path("null").c_str(), S_IFCHR | 0666, null_device.st_rdev) == 0) {
    fs::create_symlink("null", Path("to-null"));
    for (const char* name : {"null", "to-null"}) {
      saved = WriteText(Path(name), "gone");
      ASSERT_TRUE(saved.has_value()) << saved.error().text();
    }
    ASSERT_EQ(stat(Path("null").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_TRUE(fs::is_symlink(Path("to-null")));
  }
  for (const std::string& name : Names()) EXPECT_FALSE(name.starts_with(".")) << name;
}

// SIGINT or SIGTERM in the middle of a replacement removes its temporary
// file, and the process then dies of the signal.
TEST_F(FileTest, SignalDuringTheWriteRemovesTheTemporaryFile) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    WriteFile(Path("fw.X"), "old");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    auto child = kit::Child::Fork([&] {
      // The child inherits signal dispositions, and an ignored signal would never end it. This
      // comes before the replacement starts, so it cannot undo a handler installed there.
      signal(sig, SIG_DFL);
      auto replacement = StartFileReplacement(Path("fw.X"));
      if (!replacement || !(*replacement)->Write(Bytes("half")).has_value()) return 1;
      (void)!write(ready[1], "r", 1);
      // Keeps the replacement alive and uncommitted until the signal arrives, so its destructor
      // never gets to do the cleaning up.
      for (;;) pause();
    });
    ASSERT_TRUE(child) << child.error().text();
    // Drops the parent's copy of the writing end, so a child that exits early makes the read below
    // return 0 instead of blocking forever.
    close(ready[1]);
    char c = 0;
    // Waits until the child has written "half", so the signal is sure to land in the middle of a
    // replacement.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    EXPECT_TRUE(OldFileAndAtMostItsTemporary("fw.X"));
    EXPECT_EQ(Contents(Path("fw.X")), "old");
    (*child)->Signal(sig);
    auto exit = (*child)->Wait(60000);
    ASSERT_TRUE(exit) << "the child did not end";
    ASSERT_FALSE(exit->exited) << exit->Describe();
    EXPECT_EQ(exit->signal, sig);
    EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
    EXPECT_EQ(Contents(Path("fw.X")), "old");
  }
}

TEST_F(FileTest, NamesThatCannotBeReplacedLeaveEverythingAsItWas) {
  fs::create_directory(Path("d.X"));
  fs::create_symlink("d.X", Path("to-d.X"));
  fs::create_symlink("loop-b.X", Path("loop-a.X"));
  fs::create_symlink("loop-a.X", Path("loop-b.X"));
  fs::create_symlink("nope/real.X", Path("into-nowhere.X"));
  const std::vector<std::string> before = Names();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"d.X", "Is a directory"},
      {"to-d.X", "Is a directory"},
      {"nope/out.X", "No such file or directory"},
      {"into-nowhere.X", "No such file or directory"},
      {"loop-a.X", "Too many levels of symbolic links"},
  };
  for (const auto& [name, reason] : cases) {
    auto saved = WriteText(Path(name), "new");
    ASSERT_FALSE(saved.has_value()) << name;
    // The message carries the name the caller gave, even where the trouble lies at the end of a
    // link: "to-d.X", not "d.X".
    EXPECT_EQ(saved.error().text(), "create " + Path(name) + ": " + reason);
    EXPECT_EQ(Names(), before) << name;
  }
}

TEST_F(FileTest, FailedOrAbandonedWritingLeavesTheOldFileAndNoTemporary) {
  WriteFile(Path("fw.X"), "old");
  // The writer's own error comes back unchanged.
  auto refused = ReplaceFile(Path("fw.X"), [](ByteWriter& w) -> Status {
    (void)w.Write(Bytes("half"));
    return Fail(Error::Protocol("gave up"));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::Protocol("gave up"));

  // A replacement dropped without Commit.
  {
    auto replacement = StartFileReplacement(Path("fw.X"));
    ASSERT_TRUE(replacement.has_value());
    ASSERT_TRUE((*replacement)->Write(Bytes("half")).has_value());
    EXPECT_TRUE(OldFileAndAtMostItsTemporary("fw.X"));
  }

  // A file size limit makes a write fail part-way with EFBIG.
  struct rlimit old_limit {};
  getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit limit = old_limit;
  // Only the soft limit is lowered, so an unprivileged process can raise it again afterwards.
  limit.rlim_cur = 1000;
  // By default SIGXFSZ kills the process; when it is ignored, the write beyond 1000 bytes fails
  // with EFBIG instead.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limit);
  auto too_big = WriteText(Path("fw.X"), std::string(5000, 'x'));
  // Limit and handler apply to the whole process, so both are restored before an ASSERT can leave
  // the test.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().text(), "write " + Path("fw.X") + ": File too large");

  EXPECT_EQ(Contents(Path("fw.X")), "old");
  EXPECT_EQ(Names(), std::vector<std::string>{"fw.X"});
}

TEST_F(FileTest, RelativeNameInTheWorkingFolder) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  fs::create_symlink("real.X", "link.X");
  auto saved = WriteText("link.X", "new");
  // Goes back before the checks, so that a failing ASSERT cannot leave later tests in this folder.
  fs::current_path(old);
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(Contents(Path("real.X")), "new");
  EXPECT_EQ(Names(), (std::vector<std::string>{"link.X", "real.X"}));
}

}  // namespace
}  // namespace quern

namespace quern {
namespace {

TEST_F(FileTest, SameFileFollowsLinksAndNamesOfOneFile) {
  WriteFile(Path("a"), "a");
  // "b" holds the same byte as "a", so a comparison by contents would wrongly call them the same
  // file.
  WriteFile(Path("b"), "a");
  fs::create_symlink("a", Path("link"));
  fs::create_hard_link(Path("a"), Path("hard"));
  struct Case {
    std::string x, y;
    bool same;
  } cases[] = {
      {Path("a"), Path("a"), true},        {Path("a"), dir_ + "/./a", true},
      {Path("link"), Path("a"), true},     {Path("hard"), Path("a"), true},
      {Path("a"), Path("b"), false},       {Path("a"), Path("missing"), false},
      {Path("missing"), Path("missing"), false},
  };
  // SameFile returns a Result, which equals a bool only when it holds that value. An error
  // therefore fails the check, and a missing file must give a plain false, even against itself.
  for (const Case& c : cases) EXPECT_EQ(SameFile(c.x, c.y), c.same) << c.x << " " << c.y;
}

}  // namespace
}  // namespace quern
