// The file seam on Windows: handles from CreateFile, which never translate
// line ends; a replacement is flushed with FlushFileBuffers and put in place
// with MoveFileEx, replacing the old file and writing through to the disk.
//
// Names are taken as the program got them (the ANSI code page, or UTF-8 where
// the program runs with the UTF-8 code page) and may use / or \.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/error_text_windows.h"
#include "base/file.h"

#include <windows.h>

namespace quern {
namespace {

// Temporary names tried before giving up when each one is taken.
constexpr int kTempNameAttempts = 100;

Error SystemError(const char* op, const std::string& name, DWORD code) {
  return Error::Plain(std::string(op) + " " + name + ": " + WindowsErrorText(code));
}

// The folder part of `path` with its final separator ("" for a bare name;
// "C:" for a name relative to a drive's current folder).
std::string FolderOf(const std::string& path) {
  size_t end = path.find_last_of("/\\:");
  return end == std::string::npos ? "" : path.substr(0, end + 1);
}

// Writes all of the bytes or fails with "write NAME: reason".
Status WriteAll(HANDLE handle, std::span<const uint8_t> bytes, const std::string& name) {
  if (handle == INVALID_HANDLE_VALUE) return Fail(SystemError("write", name, ERROR_INVALID_HANDLE));
  size_t done = 0;
  while (done < bytes.size()) {
    DWORD put = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    if (!::WriteFile(handle, bytes.data() + done, want, &put, nullptr)) {
      return Fail(SystemError("write", name, ::GetLastError()));
    }
    done += put;
  }
  return {};
}

class HandleReader : public ByteReader {
 public:
  // Closes the handle at the end when it `owns` it.
  HandleReader(HANDLE handle, std::string name, bool owns = true)
      : handle_(handle), name_(std::move(name)), owns_(owns) {}
  ~HandleReader() override {
    if (owns_) ::CloseHandle(handle_);
  }
  HandleReader(const HandleReader&) = delete;
  HandleReader& operator=(const HandleReader&) = delete;

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    DWORD got = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(buffer.size(), 1u << 30));
    if (!::ReadFile(handle_, buffer.data(), want, &got, nullptr)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE) return size_t{0};  // the writing end closed: the end
      return Fail(SystemError("read", name_, code));
    }
    return static_cast<size_t>(got);
  }

  std::optional<uint64_t> Remaining() const override {
    if (::GetFileType(handle_) != FILE_TYPE_DISK) return std::nullopt;
    LARGE_INTEGER size{}, pos{}, zero{};
    if (!::GetFileSizeEx(handle_, &size) ||
        !::SetFilePointerEx(handle_, zero, &pos, FILE_CURRENT) || pos.QuadPart > size.QuadPart) {
      return std::nullopt;
    }
    return static_cast<uint64_t>(size.QuadPart - pos.QuadPart);
  }

 private:
  HANDLE handle_;
  std::string name_;
  bool owns_;
};

// While a temporary file is being written, the console's Ctrl-C, Ctrl-Break
// and close events remove it before the process ends as they end it: the
// handler runs on a thread of its own, and the file is open with delete
// sharing, so the deletion takes effect when the process's handle goes.
// The name is prepared before the handler is added.
char g_cleanup_path[MAX_PATH + 1];
std::atomic<bool> g_cleanup_armed{false};

BOOL WINAPI RemoveTemporaryOnCtrl(DWORD) {
  if (g_cleanup_armed.load()) ::DeleteFileA(g_cleanup_path);
  return FALSE;  // the next handler (by default: the end of the process)
}

// Adds the handler for `temp`; false when another replacement holds it.
bool ArmCleanup(const std::string& temp) {
  if (temp.size() >= sizeof g_cleanup_path || g_cleanup_armed.load()) return false;
  std::memcpy(g_cleanup_path, temp.c_str(), temp.size() + 1);
  g_cleanup_armed = true;
  ::SetConsoleCtrlHandler(RemoveTemporaryOnCtrl, TRUE);
  return true;
}

void DisarmCleanup() {
  g_cleanup_armed = false;
  ::SetConsoleCtrlHandler(RemoveTemporaryOnCtrl, FALSE);
}

// An existing target that is not a disk file (NUL, CON, a COM port, a
// pipe): written directly, nothing to put in place at the end.
class DirectFileWriter : public FileReplacement {
 public:
  DirectFileWriter(HANDLE handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  ~DirectFileWriter() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  DirectFileWriter(const DirectFileWriter&) = delete;
  DirectFileWriter& operator=(const DirectFileWriter&) = delete;

  Status Write(std::span<const uint8_t> bytes) override { return WriteAll(handle_, bytes, name_); }
  Status Commit() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(SystemError("close", name_, ERROR_INVALID_HANDLE));
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return Fail(SystemError("close", name_, ::GetLastError()));
    return {};
  }

 private:
  HANDLE handle_;
  std::string name_;
};

class WindowsFileReplacement : public FileReplacement {
 public:
  WindowsFileReplacement(HANDLE handle, std::string temp, std::string target)
      : handle_(handle), temp_(std::move(temp)), target_(std::move(target)), armed_(ArmCleanup(temp_)) {}
  ~WindowsFileReplacement() override { Abandon(); }
  WindowsFileReplacement(const WindowsFileReplacement&) = delete;
  WindowsFileReplacement& operator=(const WindowsFileReplacement&) = delete;

  Status Write(std::span<const uint8_t> bytes) override { return WriteAll(handle_, bytes, target_); }

  Status Commit() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(SystemError("close", target_, ERROR_INVALID_HANDLE));
    if (!::FlushFileBuffers(handle_)) return Failed("sync", ::GetLastError());
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return Failed("close", ::GetLastError());
    if (!::MoveFileExA(temp_.c_str(), target_.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return Failed("rename", ::GetLastError());
    }
    temp_.clear();
    Disarm();
    return {};
  }

 private:
  std::unexpected<Error> Failed(const char* op, DWORD code) {
    Abandon();
    return Fail(SystemError(op, target_, code));
  }
  void Abandon() {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    if (!temp_.empty()) ::DeleteFileA(temp_.c_str());
    temp_.clear();
    Disarm();
  }
  void Disarm() {
    if (armed_) DisarmCleanup();
    armed_ = false;
  }

  HANDLE handle_;
  std::string temp_;    // empty once renamed or removed
  std::string target_;  // the name as the caller gave it
  bool armed_;          // holds the console handler
};

// Six letters and digits that differ from call to call and process to process.
std::string TempSuffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t n = (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64() ^
               (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s;
  for (int i = 0; i < 6; ++i) {
    s.push_back(kDigits[n % 36]);
    n /= 36;
  }
  return s;
}

// The volume and file index that tell a file apart from every other, or
// nothing when `path` does not exist.
Result<std::optional<std::pair<DWORD, uint64_t>>> FileIdentity(const std::string& path) {
  HANDLE h = ::CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = ::GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return std::nullopt;
    return Fail(SystemError("stat", path, code));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  BOOL ok = ::GetFileInformationByHandle(h, &info);
  DWORD code = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return Fail(SystemError("stat", path, code));
  return std::make_pair(info.dwVolumeSerialNumber,
                        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
}

}  // namespace

ByteReader& StandardInput() {
  static HandleReader reader(::GetStdHandle(STD_INPUT_HANDLE), "standard input", false);
  return reader;
}

Result<bool> SameFile(const std::string& a, const std::string& b) {
  auto ia = FileIdentity(a);
  if (!ia) return Fail(ia.error());
  if (!*ia) return false;
  auto ib = FileIdentity(b);
  if (!ib) return Fail(ib.error());
  return *ib && **ia == **ib;
}

Result<std::unique_ptr<ByteReader>> OpenFileForReading(const std::string& path) {
  // Others may go on reading, writing, renaming or deleting the file, as on
  // POSIX systems: it is theirs as much as ours.
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SystemError("open", path, ::GetLastError()));
  return std::make_unique<HandleReader>(h, path);
}

Result<std::unique_ptr<FileReplacement>> StartFileReplacement(const std::string& path) {
  DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // What Windows itself answers when a folder is to be replaced by a file.
    return Fail(SystemError("create", path, ERROR_ACCESS_DENIED));
  }
  // A read-only file is refused as an ordinary open for writing refuses it
  // (said here too, since wine run by root would open it).
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    return Fail(SystemError("create", path, ERROR_ACCESS_DENIED));
  }
  // A device (NUL, CON, COM1) or a pipe is written as it is.
  HANDLE existing = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (existing != INVALID_HANDLE_VALUE) {
    if (::GetFileType(existing) != FILE_TYPE_DISK) return std::make_unique<DirectFileWriter>(existing, path);
    ::CloseHandle(existing);
  } else if (DWORD code = ::GetLastError(); code == ERROR_ACCESS_DENIED) {
    // A read-only file, or one the user may not write: refused as an
    // ordinary open would refuse it.
    return Fail(SystemError("create", path, code));
  }
  size_t end = path.find_last_of("/\\:");
  std::string base = end == std::string::npos ? path : path.substr(end + 1);
  for (int i = 0; i < kTempNameAttempts; ++i) {
    std::string temp = FolderOf(path) + "." + base + "." + TempSuffix();
    // Delete sharing lets the console handler remove the file while it is open.
    HANDLE h = ::CreateFileA(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      return std::make_unique<WindowsFileReplacement>(h, std::move(temp), path);
    }
    DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      return Fail(SystemError("create", path, code));
    }
  }
  return Fail(SystemError("create", path, ERROR_FILE_EXISTS));
}

}  // namespace quern
