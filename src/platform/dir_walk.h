// The regular files beneath a directory, for the batch mode.
#pragma once

#include <functional>
#include <string>

namespace tarnwick::platform {

// Calls `visit` with the path of every regular file beneath `directory`
// (the directory's path joined with the names below it), descending into
// subdirectories. Symlinks are neither followed nor visited, nor are
// devices, pipes or sockets; the names of each directory are visited in
// byte order, so a walk of an unchanged tree gives the same sequence. A
// subdirectory that cannot be read is skipped. False (with `error` set)
// when `directory` itself cannot be read.
bool WalkRegularFiles(const std::string& directory, const std::function<void(const std::string&)>& visit,
                      std::string& error);

// Whether `path` names a directory (not through a symlink).
bool IsPlainDirectory(const std::string& path);

}  // namespace tarnwick::platform
