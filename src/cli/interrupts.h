#pragma once

#include <signal.h>

#include <atomic>
#include <thread>

#include "core/cancel_flag.h"

namespace tessora::cli {

/// Turns SIGINT, SIGTERM and SIGHUP into a cancellation of the run. The signals are blocked and a
/// watcher thread waits for them and sets the flag: a signal handler could not take the flag's lock.
/// A signal that is ignored when the watcher starts (a job started in the background) stays ignored.
/// Must be made before any other thread, since threads inherit the blocked set from their creator.
class InterruptWatcher {
public:
    explicit InterruptWatcher(CancelFlag& cancel);
    /// Stops the watcher; signals that arrived meanwhile are consumed, then the old mask returns.
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    /// The first signal received, or 0 when none came.
    int signalNumber() const { return signal_.load(); }

private:
    void watch();

    CancelFlag& cancel_;
    sigset_t watched_;
    sigset_t previousMask_;
    int wakeSignal_ = 0;
    std::atomic<int> signal_{0};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace tessora::cli
