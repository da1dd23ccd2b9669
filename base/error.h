// Errors as values.
//
// Every operation in quern returns its value or an Error. An Error carries the
// exact text that the user will eventually see and a kind, so that callers can
// tell a malformed answer from the receiver (kProtocol), data that is not in
// the format it should be (kFormat) and the two end-of-input conditions ("EOF",
// "unexpected EOF") apart from everything else. Texts are passed upward
// unchanged; only the front end turns an Error into an exit status.
#ifndef QUERN_BASE_ERROR_H_
#define QUERN_BASE_ERROR_H_

#include <expected>
#include <string>
#include <utility>

namespace quern {

enum class ErrorKind {
  kPlain,          // any other failure: system calls, guards, bad arguments
  kProtocol,       // an answer arrived but is malformed or not the expected one
  kFormat,         // input data is not in its format (an image file that is not one)
  kEof,            // no data at all before the end of input ("EOF")
  kUnexpectedEof,  // input ended part-way through a unit ("unexpected EOF")
};

class [[nodiscard]] Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static Error Plain(std::string text) { return Error(ErrorKind::kPlain, std::move(text)); }
  static Error Protocol(std::string text) {
    return Error(ErrorKind::kProtocol, std::move(text));
  }
  static Error Format(std::string text) { return Error(ErrorKind::kFormat, std::move(text)); }
  // The end-of-input condition, text "EOF".
  static Error Eof() { return Error(ErrorKind::kEof, "EOF"); }
  // Input ended part-way, text "unexpected EOF".
  static Error UnexpectedEof() { return Error(ErrorKind::kUnexpectedEof, "unexpected EOF"); }

  ErrorKind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  bool IsProtocol() const { return kind_ == ErrorKind::kProtocol; }
  bool IsFormat() const { return kind_ == ErrorKind::kFormat; }
  bool IsEof() const { return kind_ == ErrorKind::kEof; }
  bool IsUnexpectedEof() const { return kind_ == ErrorKind::kUnexpectedEof; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  ErrorKind kind_;
  std::string text_;
};

// A value or an error.
template <typename T>
using Result = std::expected<T, Error>;

// Success or an error.
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result/Status.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace quern

#endif  // QUERN_BASE_ERROR_H_
