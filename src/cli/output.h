#pragma once

#include <functional>
#include <streambuf>
#include <string>

namespace tessora::cli {

/// A stream buffer that writes to a descriptor and keeps the first write error, which a standard
/// stream would only turn into a bad state: the tool must tell a full disk (an error to report) from
/// a reader that went away (a closed pipe, to end on quietly). After an error the rest is discarded.
class DescriptorOutput : public std::streambuf {
public:
    /// Writes to `fd`, after every line when `lineBuffered` (a terminal), else in large blocks.
    /// `onError` is called once, with the error number, when a write first fails.
    DescriptorOutput(int fd, bool lineBuffered, std::function<void(int error)> onError = {});
    ~DescriptorOutput() override;
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    /// The error number of the first failed write; 0 while every write succeeded.
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    void flushIfDue(bool lineEnded);
    void flushBuffer();

    int fd_;
    bool lineBuffered_;
    std::function<void(int)> onError_;
    std::string buffer_;
    int error_ = 0;
};

}  // namespace tessora::cli
