// Files without a name on POSIX systems other than Linux: none, so a file
// replacement names its temporary file at once.
#include <cerrno>

#include "base/unnamed_file.h"

namespace quern::unnamed_file {

std::expected<int, int> Open(const std::string&, mode_t) { return std::unexpected(ENOTSUP); }

int Link(int, const std::string&) { return ENOTSUP; }

}  // namespace quern::unnamed_file
