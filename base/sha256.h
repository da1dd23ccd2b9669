// SHA-256 (FIPS 180-4), for the digests of bytes left out of a trace.
//
// Built everywhere the core is (the page's WebAssembly module included), so
// it depends on nothing but the standard library. Sha256 hashes a stream fed
// in pieces; Sha256Hex is the one-call form.
#ifndef QUERN_BASE_SHA256_H_
#define QUERN_BASE_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace quern {

inline constexpr size_t kSha256Size = 32;  // bytes of a digest

class Sha256 {
 public:
  Sha256();
  // Adds bytes to the message. May be called any number of times.
  void Update(std::span<const uint8_t> bytes);
  // The digest of everything added. The object must not be used afterwards.
  std::array<uint8_t, kSha256Size> Finish();

 private:
  void Block(const uint8_t* p);

  std::array<uint32_t, 8> h_;
  std::array<uint8_t, 64> buffer_{};
  size_t buffered_ = 0;
  uint64_t length_ = 0;  // bytes
};

// The digest of `bytes` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::span<const uint8_t> bytes);

}  // namespace quern

#endif  // QUERN_BASE_SHA256_H_
