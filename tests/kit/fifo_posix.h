// Reading a named pipe (FIFO) that a program under test writes to.
#ifndef QUERN_TESTS_KIT_FIFO_POSIX_H_
#define QUERN_TESTS_KIT_FIFO_POSIX_H_

#include <string>

namespace quern::kit {

// Everything a writer of the FIFO at `path` sends until it closes. Gives up
// after timeout_ms without a writer, so that a FIFO that was replaced by a
// file instead of written fails the test rather than hanging it.
std::string DrainFifo(const std::string& path, int timeout_ms);

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_FIFO_POSIX_H_
