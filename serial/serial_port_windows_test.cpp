// The Win32 serial port's names, error texts and line settings, run under
// wine (or on Windows). The port itself is driven against quern-sim by the
// Linux-side test in tests/wine/.
#include "serial/serial_port_windows.h"

#include "base/error_text_windows.h"

#include <gtest/gtest.h>

#include <string>

namespace quern::win32 {
namespace {

TEST(WindowsSerialTest, DevicePathPrefixesOnlyBareComNames) {
  const struct {
    const char* device;
    const char* path;
  } cases[] = {
      {"COM3", "\\\\.\\COM3"},
      {"COM12", "\\\\.\\COM12"},  // COM10 and above open only through \\.\ .
      {"com7", "\\\\.\\com7"},
      {"\\\\.\\COM3", "\\\\.\\COM3"},
      {"COM", "COM"},
      {"COM1a", "COM1a"},
      {"COMPORT", "COMPORT"},
      {"C:\\ports\\COM3", "C:\\ports\\COM3"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
  };
  for (const auto& c : cases) EXPECT_EQ(DevicePath(c.device), c.path) << c.device;
}

// wine does not refuse a second open of a COM port (Windows does, with
// ERROR_ACCESS_DENIED, since quern opens without sharing), so the in-use
// message is proven here, on the mapping, rather than against a real port.
TEST(WindowsSerialTest, ErrorTexts) {
  const struct {
    const char* op;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"open", ERROR_ACCESS_DENIED, "open COM3: device is in use by another program"},
      {"open", ERROR_FILE_NOT_FOUND, nullptr},
      {"read", ERROR_DEVICE_NOT_CONNECTED, "read COM3: device disconnected"},
      {"read", ERROR_GEN_FAILURE, "read COM3: device disconnected"},
      {"read", ERROR_BAD_COMMAND, "read COM3: device disconnected"},
      {"read", ERROR_NOT_READY, "read COM3: device disconnected"},
      {"write", ERROR_DEVICE_REMOVED, "write COM3: device disconnected"},
      {"flush", ERROR_OPERATION_ABORTED, "flush COM3: device disconnected"},
      {"read", ERROR_ACCESS_DENIED, "read COM3: device disconnected"},
      {"configure", ERROR_INVALID_PARAMETER, nullptr},
  };
  for (const auto& c : cases) {
    Error e = PortError(c.op, "COM3", c.code);
    // nullptr: the system's own text, which differs between Windows
    // versions, languages and wine.
    std::string want = c.text ? c.text : std::string(c.op) + " COM3: " + WindowsErrorText(c.code);
    EXPECT_EQ(e.kind(), ErrorKind::kPlain);
    EXPECT_EQ(e.text(), want) << c.op << " " << c.code;
  }
}

TEST(WindowsSerialTest, SystemTextsAreOneLine) {
  for (uint32_t code : {uint32_t{ERROR_FILE_NOT_FOUND}, uint32_t{ERROR_INVALID_FUNCTION},
                        uint32_t{ERROR_INVALID_HANDLE}, uint32_t{ERROR_SEM_TIMEOUT}, 0xDEADu}) {
    std::string text = PortError("open", "COM3", code).text();
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    EXPECT_NE(text.back(), ' ') << code;
  }
  EXPECT_EQ(PortError("open", "COM3", 0xDEAD).text(), "open COM3: Windows error 57005");
  EXPECT_NE(WindowsErrorText(ERROR_FILE_NOT_FOUND), "Windows error 2");
}

TEST(WindowsSerialTest, LineSettings) {
  const struct {
    uint32_t baud;
    uint32_t stop_bits;
    int32_t parity;
    BYTE want_parity;
    BOOL want_check;
    BYTE want_stop;
  } cases[] = {
      {38400, 1, kParityNone, NOPARITY, FALSE, ONESTOPBIT},
      {38400, 1, kParityOdd, ODDPARITY, TRUE, ONESTOPBIT},
      {9600, 2, kParityEven, EVENPARITY, TRUE, TWOSTOPBITS},
      {12345, 1, kParityNone, NOPARITY, FALSE, ONESTOPBIT},  // any rate, exactly
  };
  for (const auto& c : cases) {
    PortConfig config;
    config.baud = c.baud;
    config.stop_bits = c.stop_bits;
    config.parity = c.parity;
    DCB dcb = LineDcb(config);
    SCOPED_TRACE(c.baud);
    EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
    EXPECT_EQ(dcb.BaudRate, c.baud);
    EXPECT_EQ(dcb.ByteSize, 8);
    EXPECT_EQ(dcb.StopBits, c.want_stop);
    EXPECT_EQ(dcb.Parity, c.want_parity);
    EXPECT_EQ(dcb.fParity, static_cast<DWORD>(c.want_check));
    EXPECT_EQ(dcb.fBinary, 1u);
    EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
    EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
    EXPECT_EQ(dcb.fDsrSensitivity, 0u);
    EXPECT_EQ(dcb.fOutX, 0u);
    EXPECT_EQ(dcb.fInX, 0u);
    EXPECT_EQ(dcb.fErrorChar, 0u);
    EXPECT_EQ(dcb.fNull, 0u);
    EXPECT_EQ(dcb.fAbortOnError, 0u);
    EXPECT_EQ(dcb.fDtrControl, static_cast<DWORD>(DTR_CONTROL_ENABLE));
    EXPECT_EQ(dcb.fRtsControl, static_cast<DWORD>(RTS_CONTROL_ENABLE));
    EXPECT_NE(dcb.XonChar, dcb.XoffChar);  // else SetCommState refuses the block
  }
}

TEST(WindowsSerialTest, ReadTimeoutsEndAtFirstByteOrSilence) {
  COMMTIMEOUTS t = ReadTimeouts(1000);
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
  // A read that takes only what is waiting.
  t = ReadTimeouts(0);
  EXPECT_EQ(t.ReadIntervalTimeout, MAXDWORD);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
}

TEST(WindowsSerialTest, OpenErrorsNameTheDevice) {
  PortConfig config;
  config.device = "COM249";
  auto port = SystemPortOpener().Open(config);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text().rfind("open COM249: ", 0), 0u) << port.error().text();

  config.device = "COM3";
  config.parity = 7;
  port = SystemPortOpener().Open(config);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().text(), "configure COM3: unsupported line setting 38400 unknown-8-1");
}

}  // namespace
}  // namespace quern::win32
