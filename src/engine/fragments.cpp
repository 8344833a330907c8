/*
 * Turns the cluster lists that the volume's allocation gives for matched directory entries into
 * extents on the carved files, and words the remarks that tell the user where those pieces came
 * from. applyFragments drives the work: for each chosen file and entry pair it asks fragmentList
 * for the pieces, decides whether the file may take them, then overwrites its extents, size and
 * detail in place. A list read from a FAT chain is taken as it stands, while one guessed from free
 * clusters must pass further tests.
 */
#include "engine/fragments.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/l10n.h"
#include "core/text.h"
#include "core/units.h"

namespace tessora {
namespace {

// Kinds whose files stay readable, or at least repairable, when a guessed piece is wrong.
constexpr std::array<std::string_view, 17> kFreeClusterKinds = {"bmp", "avi", "wav", "webp", "tif", "cr2",
                                                                "nef", "arw", "dng", "pef",  "srw", "orf",
                                                                "raf", "doc", "xls", "ppt",  "msg"};

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// `detail` without the remarks that read `remark`.
std::string withoutRemark(std::string_view detail, std::string_view remark) {
    std::string kept;
    while (true) {
        const auto at = detail.find(kDetailSeparator);
        // On the last piece `at` is npos, so substr takes all that remains; the return below must
        // come before remove_prefix, which needs a real position.
        const std::string_view piece = detail.substr(0, at);
        if (!piece.empty() && piece != remark) appendRemark(kept, piece);
        if (at == std::string_view::npos) return kept;
        detail.remove_prefix(at + kDetailSeparator.size());
    }
}

// A photo cut short whose entry's size runs past the media's end: the allocator went on from the
// volume's first cluster, so the rest lies in the free clusters there, as the step for entries without
// a carved file would guess.
bool photoCutByTheMediasEnd(const CarvedFile& file, const DirEntry& entry, std::int64_t mediaSize) {
    return file.truncated && !file.extents && file.offset + entry.size > mediaSize && asciiLower(file.ext) == "jpg";
}

}  // namespace

bool acceptsFreeClusterGuess(std::string_view lowerExtension) {
    // The comparison is exact, so an extension in upper case finds no match; applyFragments lowers
    // it first.
    return std::find(kFreeClusterKinds.begin(), kFreeClusterKinds.end(), lowerExtension) != kFreeClusterKinds.end();
}

std::string rebuiltFromRemark(std::size_t fragments, bool fromChain) {
    const std::string n = std::to_string(fragments);
    if (fromChain)
        return t("ricostruito da " + n + " frammenti (catena FAT)", "rebuilt from " + n + " fragments (FAT chain)");
    return t("ricostruito da " + n + " frammenti (cluster liberi: da controllare)",
             "rebuilt from " + n + " fragments (free clusters: check it)");
}

std::string mayBeFragmentedRemark() {
    return t("potrebbe essere frammentato: da controllare", "may be fragmented: check it");
}

bool spansUnknownClusters(const DirEntry& entry, const Geometry& geometry) {
    // The shift turns the sector size into the cluster size: with 512-byte sectors and a shift of
    // 3 a cluster holds 4096 bytes, so a size of 4096 gives false and 4097 gives true unless the
    // exFAT entry is marked contiguous.
    return entry.size > (kSectorSize << geometry.shift) && !(entry.exfat && entry.contiguous);
}

bool carveWalksTheData(std::string_view x) {
    constexpr std::array<std::string_view, 16> kinds = {"jpg", "jpeg", "png",  "gif", "mp3",  "mp4", "mov", "m4v",
                                                        "3gp", "m4a",  "flac", "ogg", "opus", "ogv", "aac", "amr"};
    return std::find(kinds.begin(), kinds.end(), x) != kinds.end();
}

std::string detailWithRebuiltRemark(const std::string& detail, std::size_t fragments, bool fromChain) {
    // These are prefixes because the rebuilt remark goes on with a number that varies.
    const std::string dropped[] = {
        t("ricostruito da", "rebuilt from"), t("indice (moov) assente", "index (moov) missing"),
        t("ricostruzione parziale", "partial rebuild"), t("dati video non validi", "invalid video data")};
    std::string kept;
    std::string_view rest = detail;
    while (true) {
        const auto at = rest.find(kDetailSeparator);
        const std::string_view piece = rest.substr(0, at);
        const bool drop = std::any_of(std::begin(dropped), std::end(dropped),
                                      [&](const std::string& prefix) { return startsWith(piece, prefix); });
        if (!drop) {
            if (!kept.empty()) kept += kDetailSeparator;
            kept += piece;
        }
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + kDetailSeparator.size());
    }
    // A detail that was empty, or held nothing but dropped remarks, leaves `kept` empty, and the
    // result is then the new remark alone, without a leading separator.
    if (!kept.empty()) kept += kDetailSeparator;
    return kept + rebuiltFromRemark(fragments, fromChain);
}

int applyFragments(const VolumeAllocation& volume, std::vector<CarvedFile>& files,
                   const std::map<std::size_t, std::size_t>& chosen, const std::vector<DirEntry>& entries) {
    int fragmented = 0;
    for (const auto& [f, e] : chosen) {
        CarvedFile& file = files[f];
        const DirEntry& entry = entries[e];
        auto list = fragmentList(volume, entry, entry.cluster);
        if (!list || list->extents.size() < 2) continue;  // one piece changes nothing
        // Must be worked out before the file changes below, since the test reads its extents and
        // its truncated flag.
        const bool cutPhoto = photoCutByTheMediasEnd(file, entry, volume.reader.size());
        // A guessed list never replaces extents the file already has, and otherwise needs a kind
        // that tolerates a wrong piece; the cut photo is the one exception to the kind test.
        if (!list->fromChain && !cutPhoto && (file.extents || !acceptsFreeClusterGuess(asciiLower(file.ext)))) continue;
        // Counted before the move below, which leaves the list's extents unspecified.
        const std::size_t n = list->extents.size();
        file.extents = std::move(list->extents);
        file.size = entry.size;
        file.detail = detailWithRebuiltRemark(file.detail, n, list->fromChain);
        if (cutPhoto) {
            file.truncated = false;
            file.detail = withoutRemark(file.detail, t("troncato", "truncated"));
        }
        ++fragmented;
    }
    return fragmented;
}

}  // namespace tessora
