#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tessora::DiskAccess {

/// A started child, or the error number of a launch that failed.
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

/// Starts `path` with `arguments` (argv[0] is `path`; no shell, no search of PATH), standard input the
/// null device, standard output and error the given descriptors; the child's signal mask is cleared.
Spawned spawnTool(const std::string& path, const std::vector<std::string>& arguments, int outputFD, int errorFD);

/// Waits for `pid` (retrying interrupted waits): its exit status, or 128 + the signal that ended it.
int waitForExit(pid_t pid);

/// Everything readable from `fd` up to its end (interrupted reads retried).
std::string readToEnd(int fd);

/// Closes `fd` when it is open and marks it closed.
void closeFD(int& fd);

}  // namespace tessora::DiskAccess
