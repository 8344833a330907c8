/*
 * Starts child programs with posix_spawn, reads what they write and collects their exit status. A
 * caller that captures output passes a pipe's write end to spawnTool, closes its own copy, drains
 * the read end and then calls waitForExit. While that copy stays open, readToEnd never sees the
 * end of the stream.
 */
#include "media/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tessora::DiskAccess {

Spawned spawnTool(const std::string& path, const std::vector<std::string>& arguments, int outputFD, int errorFD) {
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(path);
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of words, so they are taken only once that vector is
    // complete.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Duplicating onto the standard numbers clears close-on-exec, so the child keeps these streams
    // even when the given descriptors carry that flag.
    posix_spawn_file_actions_adddup2(&actions, outputFD, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorFD, STDERR_FILENO);

    // A front end may block its interrupt signals in every thread; the tool must not inherit that.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Ignored signals stay ignored across exec, so these are reset to their default action.
    for (const int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    Spawned spawned;
    pid_t pid = -1;
    const int result = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        // posix_spawn returns its error number directly; pid keeps its -1, which marks the
        // failure.
        spawned.error = result;
    } else {
        spawned.pid = pid;
    }
    return spawned;
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by signal 9 gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

std::string readToEnd(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return text;
        }
    }
}

void closeFD(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace tessora::DiskAccess
