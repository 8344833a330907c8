#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessora {

/// A point in time with the precision file systems give (FAT: 2 s, exFAT: 10 ms).
using Date = std::chrono::system_clock::time_point;

/// One piece of a file on the media.
struct Extent {
    std::int64_t offset = 0;  ///< absolute byte offset on the media
    std::int64_t length = 0;  ///< bytes in this piece
    friend bool operator==(const Extent&, const Extent&) = default;
};

/// The value record of one found file. Its identity is `offset`.
struct CarvedFile {
    enum class NameSource { generated, directory, inferred };
    enum class Category { photo, video, audio, document };

    std::int64_t offset = 0;
    std::int64_t size = 0;  ///< 0 while the content scan has not found the end yet
    std::string ext;        ///< lower case, no dot
    std::string typeLabel;  ///< localised at carving time
    std::string detail;     ///< remarks joined by kDetailSeparator
    bool sizeEstimated = false;
    bool truncated = false;
    std::optional<std::string> originalName;
    NameSource nameSource = NameSource::generated;
    std::optional<Date> modified;
    std::string outputName;
    std::int64_t declaredFrames = 0;
    std::string folder;            ///< relative folder below the destination, '/'-separated
    std::int64_t knownPrefix = 0;  ///< bytes from `offset` that surely belong to an open-ended file
    std::optional<std::vector<Extent>> extents;
    /// Whether the directory entry that named the file was marked deleted; none when no entry did.
    std::optional<bool> deleted;

    std::int64_t id() const { return offset; }

    /// `extents` when present (even empty), else the single piece (offset, size).
    std::vector<Extent> pieces() const;
    /// Category decided by the lower-cased extension.
    Category category() const;
    /// Localised label of `nameSource` ("generated", "original", "inferred").
    std::string nameSourceLabel() const;
};

/// Category of a file-name extension, compared case-insensitively.
CarvedFile::Category categoryForExtension(std::string_view ext);

/// Separator between remarks of a detail text: space, U+00B7, space.
inline constexpr std::string_view kDetailSeparator = " \u00B7 ";
/// Multiplication sign between width and height.
inline constexpr std::string_view kTimesSign = "\u00D7";

/// Appends `remark` to `detail`, with the separator when `detail` is not empty.
void appendRemark(std::string& detail, std::string_view remark);
/// "width×height" in plain decimal.
std::string dimensionsText(std::int64_t width, std::int64_t height);
/// A playing time of whole `seconds`: "42 s" below a minute, "3 min 7 s" from a minute on.
std::string durationText(std::int64_t seconds);

}  // namespace tessora
