#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tessora::cli {

/// The recent rate of a transfer, from samples of (seconds since its start, bytes done): the rate over
/// about the last `span` seconds, so that a slow start or a slow area does not weigh on it for ever.
class RateMeter {
public:
    /// Samples must cover at least this long before a rate is given.
    static constexpr double kShortestSpan = 1.0;

    explicit RateMeter(double span = 10.0) : span_(span) {}
    /// Adds a sample; times never go back.
    void add(double seconds, std::int64_t bytesDone);
    /// Bytes per second over the recent samples; none until they cover kShortestSpan.
    std::optional<double> bytesPerSecond() const;

private:
    double span_;
    std::deque<std::pair<double, std::int64_t>> samples_;
};

/// A time left of whole seconds: "8 s", "3 min 7 s", "2 h 5 min".
std::string remainingTimeText(std::int64_t seconds);

/// The progress line: the whole percentage, the recent rate and the time left when a rate is known,
/// then the engine's status ("42% · 35.2 MB/s · 1 min 12 s left · 1.2 GB analyzed · 3 files found").
std::string progressLine(double fraction, std::optional<double> bytesPerSecond, std::int64_t remainingBytes,
                         std::string_view status);

/// `text` cut to at most `columns` characters (UTF-8 sequences are kept whole).
std::string fitToColumns(std::string_view text, std::size_t columns);

/// One self-updating line on a terminal, redrawn in place for each progress call of a phase.
class TerminalProgress {
public:
    explicit TerminalProgress(int fd) : fd_(fd) {}
    ~TerminalProgress() { clear(); }
    TerminalProgress(const TerminalProgress&) = delete;
    TerminalProgress& operator=(const TerminalProgress&) = delete;

    /// Starts a phase over `totalBytes` (the media for a scan, the files for a recovery).
    void start(std::int64_t totalBytes);
    /// Redraws the line for a progress call of the engine.
    void show(std::string_view status, double fraction);
    /// Erases the line, so that other output starts on a clean line; the next call draws it again.
    void clear();

private:
    int fd_;
    std::int64_t total_ = 0;
    std::chrono::steady_clock::time_point started_{};
    RateMeter meter_;
    bool shown_ = false;
};

}  // namespace tessora::cli
