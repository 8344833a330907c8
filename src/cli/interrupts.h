#pragma once

#include <signal.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/cancel_flag.h"

namespace tessora::cli {

/// Turns SIGINT, SIGTERM and SIGHUP into a cancellation of the run. The signals are blocked and a
/// watcher thread waits for them and sets the flag: a signal handler could not take the flag's lock.
/// A second signal does not wait for the run to stop: it removes the file being written, if any, and
/// ends the process at once by that signal (status 128 + its number). A signal that is ignored when
/// the watcher starts (a job started in the background) stays ignored. Must be made before any other
/// thread, since threads inherit the blocked set from their creator.
class InterruptWatcher {
public:
    explicit InterruptWatcher(CancelFlag& cancel);
    /// Stops the watcher; signals that arrived meanwhile are consumed, then the old mask returns.
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    /// The first signal received, or 0 when none came.
    int signalNumber() const { return signal_.load(); }

    /// `path` is being written: a second signal removes it before it ends the process. Any thread.
    void fileBegins(std::string path);
    /// The file named by fileBegins is complete (or gone): a second signal leaves it.
    void fileEnds();

private:
    void watch();
    /// Removes the file being written, then lets `number` take its default action: the process ends.
    [[noreturn]] void endNow(int number);

    CancelFlag& cancel_;
    std::mutex partialLock_;
    std::string partial_;  // the file being written; empty: none
    sigset_t watched_;
    sigset_t previousMask_;
    int wakeSignal_ = 0;
    std::atomic<int> signal_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tessora::cli
