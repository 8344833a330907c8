#include "cli/interrupts.h"

#include <pthread.h>
#include <unistd.h>

#include <utility>

namespace tessora::cli {

InterruptWatcher::InterruptWatcher(CancelFlag& cancel) : cancel_(cancel) {
    sigemptyset(&watched_);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&watched_, number);
        if (wakeSignal_ == 0) wakeSignal_ = number;
    }
    pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
    // With all three signals ignored, wakeSignal_ stays 0 and no thread starts, since the
    // destructor could not wake it.
    if (wakeSignal_ != 0) thread_ = std::thread([this] { watch(); });
}

InterruptWatcher::~InterruptWatcher() {
    if (thread_.joinable()) {
        // The watcher is woken by one of its own signals, sent to its thread alone.
        stopping_.store(true);
        pthread_kill(thread_.native_handle(), wakeSignal_);
        thread_.join();
    }
    // A signal left pending would be delivered as soon as the old mask returns.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        if (sigismember(&watched_, number) != 1 || sigismember(&pending, number) != 1) continue;
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, number);
        int received = 0;
        sigwait(&one, &received);
    }
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void InterruptWatcher::fileBegins(std::string path) {
    const std::lock_guard guard(partialLock_);
    partial_ = std::move(path);
}

void InterruptWatcher::fileEnds() {
    const std::lock_guard guard(partialLock_);
    partial_.clear();
}

void InterruptWatcher::watch() {
    for (;;) {
        int received = 0;
        if (sigwait(&watched_, &received) != 0) continue;
        if (stopping_.load()) return;
        int none = 0;
        // The first signal asks the run to stop; one more means the user will not wait for it.
        if (!signal_.compare_exchange_strong(none, received)) endNow(received);
        cancel_.cancel();
    }
}

void InterruptWatcher::endNow(int number) {
    {
        const std::lock_guard guard(partialLock_);
        if (!partial_.empty()) ::unlink(partial_.c_str());
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(number, &standard, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    // Sent to this thread, where it is no longer blocked: its default action ends the process.
    ::raise(number);
    ::_exit(128 + number);
}

}  // namespace tessora::cli
