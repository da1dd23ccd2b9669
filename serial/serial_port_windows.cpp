// The operating system's serial port on Windows: CreateFile without sharing,
// a DCB for the line, COMMTIMEOUTS for the one-second read rule.
#include "serial/serial_port_windows.h"

#include <algorithm>
#include <cctype>

#include "base/error_text_windows.h"
#include "base/strings.h"
#include "serial/port_common.h"

namespace quern {
namespace win32 {

namespace {

// Codes with which the drivers of USB adapters fail calls on a handle whose
// device has been unplugged.
bool IsDisconnect(uint32_t code) {
  switch (code) {
    case ERROR_BAD_COMMAND:
    case ERROR_GEN_FAILURE:
    case ERROR_NOT_READY:  // wine, when the other end of a pseudo-terminal has gone
    case ERROR_OPERATION_ABORTED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_IO_DEVICE:
    case ERROR_ACCESS_DENIED:  // on a handle that was open: not a second owner
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string DevicePath(const std::string& device) {
  bool bare_com = device.size() > 3 && (device[0] == 'C' || device[0] == 'c') &&
                  (device[1] == 'O' || device[1] == 'o') && (device[2] == 'M' || device[2] == 'm') &&
                  std::all_of(device.begin() + 3, device.end(),
                              [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  return bare_com ? "\\\\.\\" + device : device;
}

Error PortError(const char* op, const std::string& device, uint32_t code) {
  std::string op_text = op;
  if (code == ERROR_ACCESS_DENIED && op_text == "open") {
    return Error::Plain(Sprintf("open %s: device is in use by another program", device.c_str()));
  }
  if (op_text != "open" && IsDisconnect(code)) {
    return port_common::Disconnected(op, device);
  }
  return Error::Plain(Sprintf("%s %s: %s", op, device.c_str(), WindowsErrorText(code).c_str()));
}

DCB LineDcb(const PortConfig& config) {
  DCB line{};
  DCB* dcb = &line;
  dcb->DCBlength = sizeof(DCB);
  dcb->BaudRate = config.baud;
  dcb->ByteSize = static_cast<BYTE>(config.data_bits);
  dcb->StopBits = config.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb->Parity = config.parity == kParityOdd    ? ODDPARITY
                : config.parity == kParityEven ? EVENPARITY
                                               : NOPARITY;
  dcb->fParity = config.parity != kParityNone;
  dcb->fBinary = TRUE;
  dcb->fOutxCtsFlow = config.rts_cts;
  dcb->fOutxDsrFlow = FALSE;
  dcb->fDtrControl = DTR_CONTROL_ENABLE;
  dcb->fDsrSensitivity = FALSE;
  dcb->fTXContinueOnXoff = TRUE;
  dcb->fOutX = FALSE;
  dcb->fInX = FALSE;
  dcb->fErrorChar = FALSE;
  dcb->fNull = FALSE;
  dcb->fRtsControl = config.rts_cts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
  dcb->fAbortOnError = FALSE;
  // Unused with software flow control off, but Windows refuses equal ones.
  dcb->XonChar = 0x11;
  dcb->XoffChar = 0x13;
  return line;
}

COMMTIMEOUTS ReadTimeouts(int ms) {
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = MAXDWORD;
  t.ReadTotalTimeoutMultiplier = ms > 0 ? MAXDWORD : 0;
  t.ReadTotalTimeoutConstant = ms > 0 ? static_cast<DWORD>(ms) : 0;
  t.WriteTotalTimeoutMultiplier = 0;
  t.WriteTotalTimeoutConstant = 0;
  return t;
}

}  // namespace win32

namespace {

constexpr DWORD kDiscardChunk = port_common::kDiscardChunk;

class WindowsPort : public SerialPort, private port_common::InputDrain {
 public:
  WindowsPort(HANDLE handle, PortConfig config) : handle_(handle), config_(std::move(config)) {}
  ~WindowsPort() override {
    if (handle_ != INVALID_HANDLE_VALUE) ::CloseHandle(handle_);
  }
  WindowsPort(const WindowsPort&) = delete;
  WindowsPort& operator=(const WindowsPort&) = delete;

  // Sets the line and the read timing; the port keeps `config`.
  Status Configure(const PortConfig& config) {
    DCB dcb = win32::LineDcb(config);
    if (!::SetCommState(handle_, &dcb)) return Fail(Sys("configure"));
    config_ = config;
    timeout_ms_ = -1;
    if (auto ok = SetReadTimeout(config_.inter_char_timeout_ms); !ok) return ok;
    return {};
  }

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(Closed());
    if (buffer.empty()) return size_t{0};
    if (auto ok = SetReadTimeout(config_.inter_char_timeout_ms); !ok) return Fail(ok.error());
    // Ask for what is waiting, or for one byte when nothing is: wine's serial
    // driver ignores the "return at the first byte" timeouts and waits for a
    // full buffer or the whole second. On Windows this reads the same.
    DWORD errors = 0;
    COMSTAT status{};
    if (!::ClearCommError(handle_, &errors, &status)) return Fail(Sys("read"));
    DWORD want = static_cast<DWORD>(
        std::min<size_t>(buffer.size(), status.cbInQue > 0 ? status.cbInQue : 1));
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer.data(), want, &got, nullptr)) return Fail(Sys("read"));
    if (got == 0) return Fail(Error::Eof());
    return static_cast<size_t>(got);
  }

  Result<size_t> Write(std::span<const uint8_t> bytes) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(Closed());
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD put = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, MAXDWORD));
      if (!::WriteFile(handle_, bytes.data() + done, want, &put, nullptr)) {
        return Fail(Sys("write"));
      }
      if (put == 0) return Fail(win32::PortError("write", config_.device, ERROR_WRITE_FAULT));
      done += put;
    }
    return done;
  }

  Status Flush() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(Closed());
    // On a communications device this waits until the driver has sent
    // everything.
    if (!::FlushFileBuffers(handle_)) return Fail(Sys("flush"));
    return {};
  }

  Result<std::vector<uint8_t>> DiscardInput(int quiet_ms) override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(Closed());
    return port_common::DiscardUntilQuiet(*this, quiet_ms);
  }

  Status Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return Fail(Closed());
    HANDLE h = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(h)) return Fail(win32::PortError("close", config_.device, ::GetLastError()));
    return {};
  }

  bool IsSetTo(const PortConfig& config) const { return config_ == config; }

  bool IsOpenOn(const std::string& device) const {
    return handle_ != INVALID_HANDLE_VALUE && config_.device == device;
  }

 private:
  Error Sys(const char* op) const {
    return win32::PortError(op, config_.device, ::GetLastError());
  }
  Error Closed() const { return port_common::PortClosed(config_.device); }

  // Changes the read timing only when it differs from what is set.
  Status SetReadTimeout(int ms) {
    if (ms == timeout_ms_) return {};
    COMMTIMEOUTS t = win32::ReadTimeouts(ms);
    if (!::SetCommTimeouts(handle_, &t)) {
      timeout_ms_ = -1;
      return Fail(Sys("configure"));
    }
    timeout_ms_ = ms;
    return {};
  }

  // Reads what is waiting now, without waiting for more: exactly as many
  // bytes as the driver holds, which a read returns at once (changing the
  // timeouts for this would cost two more calls before every request).
  Status TakeWaiting(std::vector<uint8_t>* dropped) override {
    for (;;) {
      DWORD errors = 0;
      COMSTAT status{};
      if (!::ClearCommError(handle_, &errors, &status)) return Fail(Sys("read"));
      if (status.cbInQue == 0) return {};
      uint8_t chunk[kDiscardChunk];
      DWORD want = std::min<DWORD>(status.cbInQue, kDiscardChunk);
      DWORD got = 0;
      if (!::ReadFile(handle_, chunk, want, &got, nullptr)) return Fail(Sys("read"));
      if (got == 0) return {};
      dropped->insert(dropped->end(), chunk, chunk + got);
    }
  }

  Result<bool> TakeArriving(int ms, std::vector<uint8_t>* dropped) override {
    if (auto ok = SetReadTimeout(ms); !ok) return Fail(ok.error());
    uint8_t chunk[kDiscardChunk];
    DWORD got = 0;
    if (!::ReadFile(handle_, chunk, sizeof chunk, &got, nullptr)) return Fail(Sys("read"));
    dropped->insert(dropped->end(), chunk, chunk + got);
    return true;
  }

  HANDLE handle_;
  PortConfig config_;
  int timeout_ms_ = -1;  // the read timeout set on the handle; -1 unknown
};

class WindowsOpener : public PortOpener {
 public:
  Result<std::unique_ptr<SerialPort>> Open(const PortConfig& config) override {
    if (auto ok = Check(config); !ok) return Fail(ok.error());
    // No sharing: while quern holds the port, Windows refuses it to others.
    HANDLE h = ::CreateFileA(win32::DevicePath(config.device).c_str(), GENERIC_READ | GENERIC_WRITE,
                             0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return Fail(win32::PortError("open", config.device, ::GetLastError()));
    }
    auto port = std::make_unique<WindowsPort>(h, config);
    if (auto ok = port->Configure(config); !ok) return Fail(ok.error());
    return std::unique_ptr<SerialPort>(std::move(port));
  }

  // A change of line setting on the same device keeps the handle (and so the
  // port, which another program could otherwise take between the close and
  // the open) and sets the new line on it.
  Result<std::unique_ptr<SerialPort>> Reopen(std::unique_ptr<SerialPort> old,
                                             const PortConfig& config) override {
    auto* port = dynamic_cast<WindowsPort*>(old.get());
    if (port == nullptr || !port->IsOpenOn(config.device)) {
      return PortOpener::Reopen(std::move(old), config);
    }
    if (auto ok = Check(config); !ok) return Fail(ok.error());
    // The line as it is already set is left alone: wine's serial driver
    // refuses to set a pseudo-terminal's line again to what it is
    // ("Invalid parameter"), as the monitor's fast rate is set again when
    // the receiver is found already in its monitor.
    if (port->IsSetTo(config)) return old;
    if (auto ok = port->Configure(config); !ok) return Fail(ok.error());
    return old;
  }

 private:
  static Status Check(const PortConfig& config) { return port_common::CheckConfig(config); }
};

}  // namespace

PortOpener& SystemPortOpener() {
  static WindowsOpener opener;
  return opener;
}

}  // namespace quern
