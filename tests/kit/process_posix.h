// What the kit's POSIX files (process_posix.cpp, measured_run_posix.cpp)
// share: how a wait status reads and how a failed call is reported.
#ifndef QUERN_TESTS_KIT_PROCESS_POSIX_H_
#define QUERN_TESTS_KIT_PROCESS_POSIX_H_

#include "base/error.h"
#include "tests/kit/process.h"

namespace quern::kit {

// How a child ended, from waitpid()'s or wait4()'s status.
ExitInfo ExitFromWaitStatus(int status);

// A failed system call: "CALL: the system's text for `error`".
Error SysError(const char* call, int error);

}  // namespace quern::kit

#endif  // QUERN_TESTS_KIT_PROCESS_POSIX_H_
