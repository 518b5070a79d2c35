#include "platform/crt_errno.h"

#include <cerrno>

namespace tarnwick::platform {
namespace {

struct ErrnoRow {
    int posix;
    int windows;
};

// Only the values whose numbers differ (1 to 34 agree, except EISDIR, see the header).
constexpr ErrnoRow kErrnoRows[] = {
    {EISDIR, 13},    {EDEADLK, 36},   {ENAMETOOLONG, 38}, {ENOLCK, 39},   {ENOSYS, 40},
    {ENOTEMPTY, 41}, {EILSEQ, 42},    {ELOOP, 114},       {EOVERFLOW, 132}, {ETXTBSY, 139},
};

}  // namespace

int WindowsCrtErrno(int posix_errno) {
    for (const ErrnoRow& row : kErrnoRows)
        if (row.posix == posix_errno) return row.windows;
    return posix_errno;
}

}  // namespace tarnwick::platform
