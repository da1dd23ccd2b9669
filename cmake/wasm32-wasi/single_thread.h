// Included first in every file of the wasm32-wasi build (see
// cmake/wasm32-wasi.cmake). Debian's wasm32 libc++ is built without threads,
// so <mutex> declares no std::mutex. A WebAssembly module here runs on one
// thread only, where a lock that does nothing is exact: these stand-ins let
// the code shared with the other systems (a FileOutput's lock) compile
// unchanged.
#ifndef QUERN_CMAKE_WASM32_WASI_SINGLE_THREAD_H_
#define QUERN_CMAKE_WASM32_WASI_SINGLE_THREAD_H_

#ifdef __cplusplus
#include <mutex>

#ifdef _LIBCPP_HAS_NO_THREADS
namespace std {

class mutex {
 public:
  constexpr mutex() noexcept = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;
  void lock() {}
  bool try_lock() { return true; }
  void unlock() {}
};

template <class Mutex>
class lock_guard {
 public:
  using mutex_type = Mutex;
  explicit lock_guard(Mutex& m) : m_(m) { m_.lock(); }
  ~lock_guard() { m_.unlock(); }
  lock_guard(const lock_guard&) = delete;
  lock_guard& operator=(const lock_guard&) = delete;

 private:
  Mutex& m_;
};

}  // namespace std
#endif  // _LIBCPP_HAS_NO_THREADS
#endif  // __cplusplus

#endif  // QUERN_CMAKE_WASM32_WASI_SINGLE_THREAD_H_
