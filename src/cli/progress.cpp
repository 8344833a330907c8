/*
 * Turns progress calls into one terminal line that is redrawn in place. Each call derives the
 * bytes done from the fraction, feeds them to the rate meter, builds the text from the resulting
 * rate, cuts it to the terminal's width and writes it over the previous line. A phase begins with
 * start(), which sets the total and the clock that the later calls measure against.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/format.h"
#include "core/l10n.h"
#include "core/records.h"

namespace tessora::cli {
namespace {

constexpr std::size_t kDefaultColumns = 80;

void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t wrote = ::write(fd, text.data(), text.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return;  // a terminal that went away: the progress line is not worth an error
        text.remove_prefix(static_cast<std::size_t>(wrote));
    }
}

// Asked again on each redraw, so a resized window is followed; a width reported as 0 counts as
// unknown.
std::size_t terminalColumns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

}  // namespace

// With a span of 10 and samples at 0, 4, 11 and 15 s, adding 15 drops the one at 0 because 15 - 4
// is at least 10, and keeps 4 because 15 - 11 is not. Two samples always stay, so a long pause
// between calls still leaves a rate.
void RateMeter::add(double seconds, std::int64_t bytesDone) {
    samples_.emplace_back(seconds, bytesDone);
    // Keep the newest sample that is at least `span` old, so that the window covers the whole span.
    while (samples_.size() > 2 && seconds - samples_[1].first >= span_) samples_.pop_front();
}

std::optional<double> RateMeter::bytesPerSecond() const {
    if (samples_.size() < 2) return std::nullopt;
    const auto& [firstTime, firstBytes] = samples_.front();
    const auto& [lastTime, lastBytes] = samples_.back();
    const double elapsed = lastTime - firstTime;
    if (elapsed < kShortestSpan) return std::nullopt;
    // A byte count that went back gives a rate of 0, not a negative one.
    return static_cast<double>(std::max<std::int64_t>(lastBytes - firstBytes, 0)) / elapsed;
}

std::string remainingTimeText(std::int64_t seconds) {
    seconds = std::max<std::int64_t>(seconds, 0);
    // From an hour on the seconds are dropped: 7500 s is 125 minutes, shown as "2 h 5 min".
    if (seconds < 3600) return durationText(seconds);
    const std::int64_t minutes = seconds / 60;
    return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
}

std::string progressLine(double fraction, std::optional<double> bytesPerSecond, std::int64_t remainingBytes,
                         std::string_view status) {
    const double percent = std::clamp(fraction, 0.0, 1.0) * 100;
    // The cast cuts the fraction off, so 0.999 shows 99% and 100% appears only at the end.
    std::string line = std::to_string(static_cast<int>(percent)) + "%";
    if (bytesPerSecond) {
        line += std::string(kDetailSeparator) + formatBytes(std::llround(*bytesPerSecond)) + "/s";
        // A stalled transfer shows its zero rate but no time left, which would need a division by
        // zero.
        if (*bytesPerSecond > 0) {
            // Rounded up: 1000 bytes at 300 per second take 3.3 s and show as 4 s.
            const auto seconds =
                static_cast<std::int64_t>(std::ceil(std::max<std::int64_t>(remainingBytes, 0) / *bytesPerSecond));
            const std::string left = remainingTimeText(seconds);
            line += std::string(kDetailSeparator) + t("mancano " + left, left + " left");
        }
    }
    if (!status.empty()) line += std::string(kDetailSeparator) + std::string(status);
    return line;
}

std::string fitToColumns(std::string_view text, std::size_t columns) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes (10xxxxxx) belong to the character before them.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The cut waits for the start of the next character, so the last one kept has all its
        // bytes: "a·b" at two columns keeps three bytes.
        if (characters == columns) return std::string(text.substr(0, i));
        ++characters;
    }
    return std::string(text);
}

void TerminalProgress::start(std::int64_t totalBytes) {
    total_ = std::max<std::int64_t>(totalBytes, 0);
    started_ = std::chrono::steady_clock::now();
    // The clock restarts here, and samples from an earlier phase would break the meter's rule that
    // times never go back.
    meter_ = RateMeter();
}

void TerminalProgress::show(std::string_view status, double fraction) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    const auto done = static_cast<std::int64_t>(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(total_));
    meter_.add(seconds, done);
    // One column is left free: writing the last one makes some terminals wrap before the erase.
    const std::string line =
        fitToColumns(progressLine(fraction, meter_.bytesPerSecond(), total_ - done, status), terminalColumns(fd_) - 1);
    // The erase after the text removes the tail of a longer previous line.
    writeAll(fd_, "\r" + line + "\x1b[K");
    shown_ = true;
}

void TerminalProgress::clear() {
    if (!shown_) return;
    writeAll(fd_, "\r\x1b[K");
    shown_ = false;
}

}  // namespace tessora::cli
