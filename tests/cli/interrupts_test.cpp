/*
 * Sends real signals to processes that hold an InterruptWatcher and checks what becomes of the
 * cancel flag, the process and the file being written. Where a signal should merely cancel, or be
 * ignored, the test process signals itself. Where a second signal must kill, a forked child builds
 * the watcher and the parent reads its exit status. Each watcher lives in a scope of its own,
 * because its end has to give back the signal state it found.
 */
#include "cli/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tessora::cli {
namespace {

// The flag is read once more after the loop, so a cancel that lands during the last 5 ms sleep
// still counts.
bool cancelledWithin(const CancelFlag& cancel, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cancel.isCancelled() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cancel.isCancelled();
}

TEST(InterruptWatcher, EachTerminatingSignalCancels) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        CancelFlag cancel;
        // A new watcher for each signal: the one before must have ended completely, or this one
        // would not start from signal number 0.
        const InterruptWatcher watcher(cancel);
        EXPECT_EQ(watcher.signalNumber(), 0);
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(cancelledWithin(cancel, std::chrono::seconds(5))) << number;
        EXPECT_EQ(watcher.signalNumber(), number);
    }
}

// A child process that watches its signals, writes a file and then never looks at its cancel flag
// (a pass that does not stop): the first signal cancels and the child lives on; the second removes
// the file and ends the child by that signal, without waiting for it.
struct SecondSignal {
    int first;
    int second;
};

TEST(InterruptWatcher, ASecondSignalEndsTheProcessAtOnceAndRemovesTheFileBeingWritten) {
    for (const SecondSignal c : {SecondSignal{SIGINT, SIGINT}, SecondSignal{SIGTERM, SIGTERM},
                                 SecondSignal{SIGINT, SIGTERM}, SecondSignal{SIGHUP, SIGINT}}) {
        SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
        char pattern[] = "/tmp/tessora-partial-XXXXXX";
        // mkstemp writes the final name over the X's, so the pattern must be a writable array and
        // is copied into a string only afterwards.
        const int fd = ::mkstemp(pattern);
        ASSERT_GE(fd, 0);
        ::close(fd);
        const std::string partial = pattern;
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            CancelFlag cancel;
            InterruptWatcher watcher(cancel);
            watcher.fileBegins(partial);
            // "r" goes out only once the watcher exists and knows the file, so the parent cannot
            // signal too early.
            [[maybe_unused]] ssize_t ignored = ::write(report[1], "r", 1);
            while (!cancel.isCancelled()) ::usleep(1000);
            ignored = ::write(report[1], "c", 1);
            for (;;) ::usleep(1000);  // never stops by itself
        }
        ::close(report[1]);
        char got = 0;
        // The parent has closed its own write end, so a child that dies early makes this read
        // return 0 instead of blocking.
        ASSERT_EQ(::read(report[0], &got, 1), 1);
        EXPECT_EQ(got, 'r');
        ASSERT_EQ(::kill(child, c.first), 0);
        ASSERT_EQ(::read(report[0], &got, 1), 1);
        EXPECT_EQ(got, 'c');
        // Gives a child that wrongly ends on one signal the time to do so before the two checks
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int status = 0;
        // With WNOHANG, 0 means the child is still running; its pid would mean it has ended.
        EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "one signal ended the child";
        EXPECT_EQ(::access(partial.c_str(), F_OK), 0) << "one signal removed the file";
        ASSERT_EQ(::kill(child, c.second), 0);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status));
        if (WIFSIGNALED(status)) {
            // For SIGINT then SIGTERM this must be SIGTERM: the second signal ends the child, not
            // the first.
            EXPECT_EQ(WTERMSIG(status), c.second);
        }
        EXPECT_NE(::access(partial.c_str(), F_OK), 0) << "the file being written was left";
        ::close(report[0]);
        ::unlink(partial.c_str());
    }
}

TEST(InterruptWatcher, ASecondSignalLeavesAFileThatWasCompleted) {
    char pattern[] = "/tmp/tessora-complete-XXXXXX";
    const int fd = ::mkstemp(pattern);
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string complete = pattern;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CancelFlag cancel;
        InterruptWatcher watcher(cancel);
        watcher.fileBegins(complete);
        // From here on the file is no longer the watcher's to remove, so the second signal must
        // leave it.
        watcher.fileEnds();
        // To the process, as a user's kill sends it: the watcher takes it.
        ::kill(::getpid(), SIGTERM);
        while (!cancel.isCancelled()) ::usleep(1000);
        ::kill(::getpid(), SIGTERM);
        for (;;) ::usleep(1000);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(::access(complete.c_str(), F_OK), 0);
    ::unlink(complete.c_str());
}

TEST(InterruptWatcher, ASignalIgnoredAtStartStaysIgnored) {
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGHUP, &ignoring, &previous);
    {
        CancelFlag cancel;
        const InterruptWatcher watcher(cancel);
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        // No cancel is expected, so this waits the full 200 ms.
        EXPECT_FALSE(cancelledWithin(cancel, std::chrono::milliseconds(200)));
        EXPECT_EQ(watcher.signalNumber(), 0);
    }
    struct sigaction after {};
    ::sigaction(SIGHUP, nullptr, &after);
    // Read after the watcher's scope has closed, so this also covers what its end puts back.
    EXPECT_EQ(after.sa_handler, SIG_IGN);
    ::sigaction(SIGHUP, &previous, nullptr);
}

TEST(InterruptWatcher, EndingRestoresTheSignalMask) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    {
        CancelFlag cancel;
        const InterruptWatcher watcher(cancel);
        sigset_t during;
        pthread_sigmask(SIG_SETMASK, nullptr, &during);
        EXPECT_EQ(sigismember(&during, SIGTERM), 1);  // blocked while watched
    }
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    // Compared with the mask found at the start, not with "unblocked", since the caller may
    // already block some of these.
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        EXPECT_EQ(sigismember(&after, number), sigismember(&before, number));
}

}  // namespace
}  // namespace tessora::cli
