/*
 * Collects stream output in a string and hands it to write() when a line ends in line-buffered
 * mode, when the block size is reached, on a stream flush and on destruction. The first failed
 * write is stored in error_, and from then on text is dropped while the stream is still told that
 * it succeeded.
 */
#include "cli/output.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "core/units.h"

namespace tessora::cli {
namespace {

constexpr std::size_t kBlockSize = 64 * KiB;

}  // namespace

DescriptorOutput::DescriptorOutput(int fd, bool lineBuffered, std::function<void(int error)> onError)
    : fd_(fd), lineBuffered_(lineBuffered), onError_(std::move(onError)) {}

DescriptorOutput::~DescriptorOutput() { flushBuffer(); }

// No put area is ever set, so single characters arrive here one at a time.
DescriptorOutput::int_type DescriptorOutput::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    if (error_ == 0) buffer_.push_back(ch);
    flushIfDue(ch == '\n');
    return c;
}

std::streamsize DescriptorOutput::xsputn(const char* text, std::streamsize count) {
    if (error_ == 0) buffer_.append(text, static_cast<std::size_t>(count));
    flushIfDue(count > 0 &&
               std::string_view(text, static_cast<std::size_t>(count)).find('\n') != std::string_view::npos);
    return count;
}

int DescriptorOutput::sync() {
    flushBuffer();
    return 0;
}

void DescriptorOutput::flushIfDue(bool lineEnded) {
    if ((lineBuffered_ && lineEnded) || buffer_.size() >= kBlockSize) flushBuffer();
}

void DescriptorOutput::flushBuffer() {
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from `done`; EINTR repeats the
    // same write.
    while (error_ == 0 && done < buffer_.size()) {
        const ssize_t wrote = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (wrote >= 0) {
            done += static_cast<std::size_t>(wrote);
        } else if (errno != EINTR) {
            error_ = errno;
            if (onError_) onError_(error_);
        }
    }
    // Also drops the unwritten rest after an error.
    buffer_.clear();
}

}  // namespace tessora::cli
