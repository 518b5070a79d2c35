// Error numbers as the Windows C run time numbers them.
#pragma once

namespace tarnwick::platform {

// The Windows C run-time number for a POSIX errno value, so that error texts
// carry the numbers clients of the server know. Values both systems number
// alike pass unchanged. EISDIR becomes EACCES (13), which is what opening a
// directory for reading reports there.
int WindowsCrtErrno(int posix_errno);

}  // namespace tarnwick::platform
