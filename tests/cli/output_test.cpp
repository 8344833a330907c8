/*
 * Checks DescriptorOutput, a stream buffer over a file descriptor, by writing through a
 * std::ostream and looking at the other end. One test reads a pipe to see when text leaves the
 * buffer; the other writes to descriptors that must fail and follows the error into error() and
 * the callback.
 */
#include "cli/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace tessora::cli {
namespace {

/// A pipe whose ends close with the fixture.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int ends[2];
        if (::pipe(ends) == 0) {
            read = ends[0];
            write = ends[1];
        }
    }
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
    // Takes what the pipe holds now. The write end is still open, so a blocking read on an empty
    // pipe would hang; with O_NONBLOCK it returns -1 and ends the loop.
    std::string drain() const {
        ::fcntl(read, F_SETFL, O_NONBLOCK);
        std::string text;
        char chunk[4096];
        for (ssize_t n; (n = ::read(read, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }
};

TEST(DescriptorOutput, LinesReachATerminalAtOnceAndAFileInBlocks) {
    for (const bool lineBuffered : {true, false}) {
        Pipe pipe;
        DescriptorOutput output(pipe.write, lineBuffered);
        std::ostream out(&output);
        out << "[log] one\n"
            << "half";
        EXPECT_EQ(pipe.drain(), lineBuffered ? "[log] one\n" : "") << lineBuffered;
        out.flush();
        EXPECT_EQ(pipe.drain(), lineBuffered ? "half" : "[log] one\nhalf") << lineBuffered;
        EXPECT_EQ(output.error(), 0);
    }
}

TEST(DescriptorOutput, KeepsTheFirstWriteErrorAndReportsItOnce) {
    // The pipe's reader is gone (EPIPE, with SIGPIPE ignored as the tool does); /dev/full has no room.
    struct sigaction ignoring {};
    ignoring.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignoring, &previous);

    Pipe pipe;
    ::close(pipe.read);
    // Keeps the destructor from closing the same descriptor number twice.
    pipe.read = -1;
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::pair<int, int> cases[] = {{pipe.write, EPIPE}, {full, ENOSPC}};
    for (const auto& [fd, want] : cases) {
        std::vector<int> reported;
        DescriptorOutput output(fd, false, [&reported](int error) { reported.push_back(error); });
        std::ostream out(&output);
        out << "first line\n";
        out.flush();
        // Writes far more after the first failure, so a second report would show up in the vector
        // below.
        out << std::string(200'000, 'x') << "\n";
        out.flush();
        EXPECT_EQ(output.error(), want);
        EXPECT_EQ(reported, std::vector<int>{want});
        EXPECT_TRUE(out.good());  // the run goes on; the caller decides what the error means
    }
    ::close(full);
    ::sigaction(SIGPIPE, &previous, nullptr);
}

}  // namespace
}  // namespace tessora::cli
