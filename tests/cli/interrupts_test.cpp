/*
 * Sends real signals to the test process and checks what an InterruptWatcher makes of them. Each
 * test builds a CancelFlag, then a watcher over it, raises signals with kill() and polls the flag,
 * since cancellation may arrive a little later than the signal. Signal dispositions and masks
 * outlive a test, so the tests also look at what is left once the watcher is gone.
 */
#include "cli/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tessora::cli {
namespace {

bool cancelledWithin(const CancelFlag& cancel, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Returns as soon as the flag is set, so a generous limit costs time only when no cancellation
    // comes.
    while (!cancel.isCancelled() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cancel.isCancelled();
}

TEST(InterruptWatcher, EachTerminatingSignalCancelsAndTheFirstIsKept) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        CancelFlag cancel;
        const InterruptWatcher watcher(cancel);
        EXPECT_EQ(watcher.signalNumber(), 0);
        ASSERT_EQ(::kill(::getpid(), number), 0);
        EXPECT_TRUE(cancelledWithin(cancel, std::chrono::seconds(5))) << number;
        ::kill(::getpid(), number == SIGTERM ? SIGINT : SIGTERM);
        // The later signal gets time to arrive; without the pause the check could pass before it
        // had any chance to replace the first number.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(watcher.signalNumber(), number);
    }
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
        EXPECT_FALSE(cancelledWithin(cancel, std::chrono::milliseconds(200)));
        EXPECT_EQ(watcher.signalNumber(), 0);
    }
    struct sigaction after {};
    ::sigaction(SIGHUP, nullptr, &after);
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
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        EXPECT_EQ(sigismember(&after, number), sigismember(&before, number));
}

}  // namespace
}  // namespace tessora::cli
