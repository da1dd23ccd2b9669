// The file seam on Windows: handles from CreateFile, which never translate
// line ends; a replacement is flushed with FlushFileBuffers and put in place
// with MoveFileEx, replacing the old file and writing through to the disk.
//
// Names are taken as the program got them (the ANSI code page, or UTF-8 where
// the program runs with the UTF-8 code page) and may use / or \.
#include <algorithm>
#include <atomic>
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

class WindowsFileReplacement : public FileReplacement {
 public:
  WindowsFileReplacement(HANDLE handle, std::string temp, std::string target)
      : handle_(handle), temp_(std::move(temp)), target_(std::move(target)) {}
  ~WindowsFileReplacement() override { Abandon(); }
  WindowsFileReplacement(const WindowsFileReplacement&) = delete;
  WindowsFileReplacement& operator=(const WindowsFileReplacement&) = delete;

  Status Write(std::span<const uint8_t> bytes) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(SystemError("write", target_, ERROR_INVALID_HANDLE));
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
      if (!::WriteFile(handle_, bytes.data() + done, want, &put, nullptr)) {
        return Fail(SystemError("write", target_, ::GetLastError()));
      }
      done += put;
    }
    return {};
  }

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
  }

  HANDLE handle_;
  std::string temp_;    // empty once renamed or removed
  std::string target_;  // the name as the caller gave it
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
  size_t end = path.find_last_of("/\\:");
  std::string base = end == std::string::npos ? path : path.substr(end + 1);
  for (int i = 0; i < kTempNameAttempts; ++i) {
    std::string temp = FolderOf(path) + "." + base + "." + TempSuffix();
    HANDLE h = ::CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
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
