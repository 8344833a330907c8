#include "core/records.h"

#include <algorithm>
#include <array>

#include "core/l10n.h"
#include "core/text.h"

namespace tessora {

std::vector<Extent> CarvedFile::pieces() const {
    if (extents) return *extents;
    return {Extent{offset, size}};
}

CarvedFile::Category categoryForExtension(std::string_view ext) {
    const std::string lower = asciiLower(ext);
    static constexpr std::array<std::string_view, 9> kVideo = {"avi", "mp4", "mov", "m4v", "3gp",
                                                               "mkv", "webm", "mts", "wmv"};
    static constexpr std::array<std::string_view, 7> kAudio = {"wav", "m4a", "mp3", "flac", "ogg", "wma", "aac"};
    static constexpr std::array<std::string_view, 20> kPhoto = {"jpg", "jpeg", "png", "gif", "bmp", "webp", "heic",
                                                                "avif", "tif", "tiff", "cr2", "cr3", "nef", "arw",
                                                                "dng", "pef", "srw", "orf", "rw2", "raf"};
    auto in = [&](const auto& list) { return std::find(list.begin(), list.end(), lower) != list.end(); };
    if (in(kVideo)) return CarvedFile::Category::video;
    if (in(kAudio)) return CarvedFile::Category::audio;
    if (in(kPhoto)) return CarvedFile::Category::photo;
    return CarvedFile::Category::document;
}

CarvedFile::Category CarvedFile::category() const { return categoryForExtension(ext); }

std::string CarvedFile::nameSourceLabel() const {
    switch (nameSource) {
        case NameSource::directory: return t("originale", "original");
        case NameSource::inferred: return t("dedotto", "inferred");
        case NameSource::generated: break;
    }
    return t("generato", "generated");
}

void appendRemark(std::string& detail, std::string_view remark) {
    if (remark.empty()) return;
    if (!detail.empty()) detail += kDetailSeparator;
    detail += remark;
}

std::string dimensionsText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + std::string(kTimesSign) + std::to_string(height);
}

std::string durationText(std::int64_t seconds) {
    if (seconds < 60) return std::to_string(seconds) + " s";
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

}  // namespace tessora
