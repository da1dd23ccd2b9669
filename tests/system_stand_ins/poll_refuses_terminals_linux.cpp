// A poll() that refuses terminals the way macOS's does: every terminal
// descriptor comes back POLLNVAL. Linked into a test program, it replaces
// the C library's poll() and ppoll() in the whole program, so that a port
// that waited with them would fail its tests.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace {

// Marks terminals POLLNVAL; true when there was one.
bool RefuseTerminals(struct pollfd* fds, nfds_t n, int* count) {
  *count = 0;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].fd >= 0 && ::isatty(fds[i].fd)) {
      fds[i].revents = POLLNVAL;
      ++*count;
    } else {
      fds[i].revents = 0;
    }
  }
  return *count > 0;
}

}  // namespace

extern "C" int poll(struct pollfd* fds, nfds_t n, int timeout) {
  int count;
  if (RefuseTerminals(fds, n, &count)) return count;
  using Poll = int (*)(struct pollfd*, nfds_t, int);
  static auto real = reinterpret_cast<Poll>(::dlsym(RTLD_NEXT, "poll"));
  return real(fds, n, timeout);
}

extern "C" int ppoll(struct pollfd* fds, nfds_t n, const struct timespec* timeout,
                     const sigset_t* mask) {
  int count;
  if (RefuseTerminals(fds, n, &count)) return count;
  using Ppoll = int (*)(struct pollfd*, nfds_t, const struct timespec*, const sigset_t*);
  static auto real = reinterpret_cast<Ppoll>(::dlsym(RTLD_NEXT, "ppoll"));
  return real(fds, n, timeout, mask);
}
