/*
 * Turns the fields of found-file records into pieces, categories and display text. The functions
 * keep no state of their own; labels are picked by t() at the time of the call.
 */
#include "core/records.h"

#include "core/file_kinds.h"
#include "core/l10n.h"
#include "core/text.h"

namespace tessora {

std::vector<Extent> CarvedFile::pieces() const {
    if (extents) return *extents;
    return {Extent{offset, size}};
}

CarvedFile::Category categoryForExtension(std::string_view ext) {
    const FileKind* kind = findFileKind(asciiLower(ext));
    // An extension missing from the table counts as a document.
    return kind != nullptr ? kind->category : CarvedFile::Category::document;
}

CarvedFile::Category CarvedFile::category() const { return categoryForExtension(ext); }

std::string CarvedFile::nameSourceLabel() const {
    switch (nameSource) {
        case NameSource::directory: return t("originale", "original");
        case NameSource::inferred: return t("dedotto", "inferred");
        // Leaves the switch for the return below, which also serves a value outside the
        // enumeration.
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
    // 187 s gives 187 / 60 = 3 and 187 % 60 = 7, so "3 min 7 s".
    return std::to_string(seconds / 60) + " min " + std::to_string(seconds % 60) + " s";
}

}  // namespace tessora
