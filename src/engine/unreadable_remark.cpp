/*
 * Rebuilds a file's detail remark by remark, leaving out the one about unreadable bytes and
 * appending a fresh count, so a repeated call replaces that remark.
 */
#include "engine/unreadable_remark.h"

#include <string>
#include <utility>

#include "core/format.h"
#include "core/l10n.h"

namespace tessora {
namespace {

std::string unreadableRemarkTail() { return t(" non leggibili, riempiti con zeri", " unreadable, filled with zeros"); }

}  // namespace

void noteUnreadable(CarvedFile& file, const BlockReader& reader) {
    std::int64_t unreadable = 0;
    for (const Extent& piece : file.pieces()) unreadable += reader.unreadableWithin(piece.offset, piece.length);
    const std::string tail = unreadableRemarkTail();
    std::string detail;
    std::size_t from = 0;
    // After the last remark `from` passes size(), which ends the loop; an empty detail would
    // otherwise yield one empty remark.
    while (from <= file.detail.size() && !file.detail.empty()) {
        auto end = file.detail.find(kDetailSeparator, from);
        if (end == std::string::npos) end = file.detail.size();
        const std::string remark = file.detail.substr(from, end - from);
        // Matched by its ending alone, because the byte count in front differs between calls.
        if (!remark.ends_with(tail)) appendRemark(detail, remark);
        from = end + kDetailSeparator.size();
    }
    if (unreadable > 0) appendRemark(detail, formatBytes(unreadable) + tail);
    file.detail = std::move(detail);
}

}  // namespace tessora
