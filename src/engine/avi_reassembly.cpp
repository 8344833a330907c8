#include "engine/avi_reassembly.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "carvers/jpeg_entropy.h"
#include "core/bytes.h"
#include "core/l10n.h"

namespace tessora {
namespace {

constexpr std::int64_t kRIFFHeaderSize = 12;
constexpr std::int64_t kChunkHeaderSize = 8;
// A size this small or the streaming placeholder: the file was never finalised and its end is unknown.
constexpr std::uint32_t kLargestUnfinalizedSize = 11;
constexpr std::uint32_t kStreamingSize = 0xFFFF'FFFF;
// An idx1 entry: chunk id, flags, offset, size (AVI RIFF File Reference, "AVIOLDINDEX").
constexpr std::int64_t kIndexEntryBytes = 16;
constexpr std::size_t kEntryOffsetAt = 8;
constexpr std::size_t kEntrySizeAt = 12;
// The first chunk of the frame list follows the list's "movi" tag.
constexpr std::int64_t kTagBytes = 4;
// Where a chunk that a seam may cut is decoded to pin the seam: its data must be an MJPEG frame this large
// at most.
constexpr std::int64_t kMaxCheckedFrame = 16 * MiB;

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool isLower(std::uint8_t c) { return c >= 'a' && c <= 'z'; }

// Letters, digits, spaces and underscores, as writers make chunk ids ("LIST", "idx1", "JUNK", "strl").
bool isChunkID(std::uint32_t id) {
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<std::uint8_t>(id >> (8 * i));
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == ' ' || c == '_')) return false;
    }
    return true;
}

// A stream chunk ("00dc", "01wb": stream number, then the kind) or an OpenDML index chunk ("ix00").
bool isStreamChunk(std::uint32_t id) {
    const auto c = [id](int i) { return static_cast<std::uint8_t>(id >> (8 * i)); };
    return isDigit(c(0)) && isDigit(c(1)) && isLower(c(2)) && isLower(c(3));
}
bool isIndexChunk(std::uint32_t id) {
    const auto c = [id](int i) { return static_cast<std::uint8_t>(id >> (8 * i)); };
    return c(0) == 'i' && c(1) == 'x' && isDigit(c(2)) && isDigit(c(3));
}

struct Header {
    std::uint32_t id = 0;
    std::int64_t size = 0;
    std::uint32_t type = 0;
};

// The AVI's chunks walked in file offsets, each read from the media through the pieces found so far.
class Walk {
public:
    Walk(BlockReader& reader, std::int64_t start, const ClusterGrid& grid, const OwnedRanges& owned,
         const CancelFlag& cancel)
        : reader_(reader), start_(start), grid_(grid), owned_(owned), cancel_(cancel) {}

    AVIPieces run() {
        AVIPieces result;
        const auto riff = headerAt(start_);
        if (!riff || riff->id != fourCC("RIFF") || riff->type != fourCC("AVI ")) return result;
        if (riff->size <= kLargestUnfinalizedSize || riff->size == kStreamingSize) return result;
        fileEnd_ = riff->size + kChunkHeaderSize;
        // A larger AVI goes on in OpenDML parts ("RIFF" "AVIX"), which this walk does not follow.
        if (const auto next = headerAt(start_ + fileEnd_ + (fileEnd_ & 1));
            next && next->id == fourCC("RIFF") && next->type == fourCC("AVIX"))
            return result;

        std::int64_t at = kRIFFHeaderSize;
        std::int64_t previous = 0;  // the header before: the last one read in place
        std::int64_t containerEnd = fileEnd_;
        while (at < containerEnd) {
            if (cancel_.isCancelled() || reads_ > kAVIMaxHeaderReads) return result;
            // The pad byte of the last chunk of a list may be left out.
            if (containerEnd - at < kChunkHeaderSize) break;
            const std::int64_t media = start_ + at + shift_;
            if (media + kChunkHeaderSize > reader_.size()) {
                // The media ends inside the file: it is cut there, not in pieces.
                result.verdict = AVIPieces::Verdict::cut;
                result.pieces = pieces_;
                result.pieces.push_back({pieceStart_, std::max(pieceStart_, reader_.size()) - pieceStart_});
                return result;
            }
            const auto header = currentHeader(at);
            if (!header || !fits(*header, at, containerEnd, inMovi(containerEnd))) {
                // With the whole index where it is stated, no bytes came between the pieces before it: a
                // walk that breaks there meets bytes written over the file, or a writer's quirk, not a seam.
                if (pieces_.empty() && indexComplete_ && indexShift_ == 0 && at < moviEnd_) return result;
                if (!seam(previous, at, containerEnd)) {
                    result.verdict = AVIPieces::Verdict::cut;
                    result.pieces = pieces_;
                    result.pieces.push_back(
                        {pieceStart_,
                         std::clamp(cutAt_, pieceStart_, std::max(pieceStart_, reader_.size())) - pieceStart_});
                    return result;
                }
                continue;  // the same header, read from the rest
            }
            previous = at;
            if (inMovi(containerEnd) && isStreamChunk(header->id))
                walked_.push_back({at - moviBase_, header->id, header->size});
            if (!inMovi(containerEnd) && header->id == fourCC("idx1") && !walked_.empty() && !index_.empty() &&
                !indexComplete_) {
                // The index's entries must name the chunks walked, through every seam inside it.
                if (!indexHolds(at, *header)) {
                    result.verdict = AVIPieces::Verdict::cut;
                    result.pieces = pieces_;
                    result.pieces.push_back(
                        {pieceStart_,
                         std::clamp(cutAt_, pieceStart_, std::max(pieceStart_, reader_.size())) - pieceStart_});
                    return result;
                }
            }
            if (header->id == fourCC("LIST") && header->type == fourCC("movi")) {
                moviBase_ = at + kChunkHeaderSize;
                moviEnd_ = at + kChunkHeaderSize + header->size;
                containerEnd = moviEnd_;
                at += kRIFFHeaderSize;
                readIndex();
                continue;
            }
            at += kChunkHeaderSize + header->size + (header->size & 1);
            if (inMovi(containerEnd) && at >= containerEnd) {
                // Back at the top level, after the frames.
                at = moviEnd_ + (moviEnd_ & 1);
                containerEnd = fileEnd_;
                moviEnd_ = -1;
            }
        }
        const std::int64_t end = start_ + fileEnd_ + shift_;
        if (end > reader_.size()) {
            result.verdict = AVIPieces::Verdict::cut;
            result.pieces = pieces_;
            result.pieces.push_back({pieceStart_, reader_.size() - pieceStart_});
            return result;
        }
        result.pieces = pieces_;
        result.pieces.push_back({pieceStart_, end - pieceStart_});
        result.verdict = pieces_.empty() ? AVIPieces::Verdict::whole : AVIPieces::Verdict::rebuilt;
        result.unverifiedSeams = unverified_;
        return result;
    }

private:
    bool inMovi(std::int64_t containerEnd) const { return moviEnd_ >= 0 && containerEnd == moviEnd_; }

    // The header at file offset `at` through the pieces found: one that a seam cuts is read from both sides.
    std::optional<Header> currentHeader(std::int64_t at) {
        const std::int64_t media = start_ + at + shift_;
        if (pieces_.empty() || media >= pieceStart_) return headerAt(media);
        ++reads_;
        const std::int64_t before = pieceStart_ - lastGap_;  // the seam, where the piece before ends
        const std::int64_t inBefore = std::min<std::int64_t>(before - (media - lastGap_), kRIFFHeaderSize);
        if (inBefore <= 0) return std::nullopt;
        std::vector<std::uint8_t> bytes = reader_.read(media - lastGap_, inBefore);
        const std::vector<std::uint8_t> rest = reader_.read(pieceStart_, kRIFFHeaderSize - inBefore);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        if (static_cast<std::int64_t>(bytes.size()) < kChunkHeaderSize) return std::nullopt;
        return Header{readLE32(bytes, 0), readLE32(bytes, 4),
                      bytes.size() >= kRIFFHeaderSize ? readLE32(bytes, 8) : 0u};
    }

    std::optional<Header> headerAt(std::int64_t media) {
        ++reads_;
        if (media < 0 || media + kChunkHeaderSize > reader_.size()) return std::nullopt;
        const std::vector<std::uint8_t> bytes = reader_.read(media, kRIFFHeaderSize);
        if (static_cast<std::int64_t>(bytes.size()) < kChunkHeaderSize) return std::nullopt;
        return Header{readLE32(bytes, 0), readLE32(bytes, 4),
                      bytes.size() >= kRIFFHeaderSize ? readLE32(bytes, 8) : 0u};
    }

    // Whether `header` may stand at file offset `at` of a container ending at `containerEnd`.
    bool fits(const Header& header, std::int64_t at, std::int64_t containerEnd, bool movi) const {
        if (!isChunkID(header.id) || at + kChunkHeaderSize + header.size > containerEnd) return false;
        if (header.id == fourCC("RIFF")) return false;
        // Frame data and its indexes lie in the frame list only.
        if (!movi) return !isStreamChunk(header.id) && !isIndexChunk(header.id);
        if (const auto entry = index_.find(at - moviBase_); entry != index_.end())
            return entry->second.first == header.id && entry->second.second == header.size;
        if (header.id == fourCC("JUNK") || isIndexChunk(header.id)) return true;
        if (header.id == fourCC("LIST")) return header.type == fourCC("rec ");
        // The index lists every stream chunk: one it does not list is no chunk of this file. Past the end of
        // an index cut short by a seam inside it, nothing is known.
        return isStreamChunk(header.id) &&
               (index_.empty() || (!indexComplete_ && at - moviBase_ > index_.rbegin()->first));
    }

    // The legacy index, which follows the frame list: found where it is stated, or whole clusters further on.
    void readIndex() {
        const std::int64_t stated = moviEnd_ + (moviEnd_ & 1);
        for (std::int64_t shift = shift_; shift - shift_ <= kAVIReassemblyMaxGap; shift += grid_.size) {
            if (reads_ > kAVIMaxHeaderReads) return;
            const std::int64_t media = start_ + stated + shift;
            const auto header = headerAt(media);
            if (!header) return;
            if (header->id != fourCC("idx1") || stated + kChunkHeaderSize + header->size > fileEnd_ ||
                header->size > kAVIMaxIndexBytes || header->size % kIndexEntryBytes != 0)
                continue;
            const std::vector<std::uint8_t> bytes = reader_.read(media + kChunkHeaderSize, header->size);
            if (static_cast<std::int64_t>(bytes.size()) != header->size || bytes.size() < kIndexEntryBytes) continue;
            // Offsets from the "movi" tag, or, with some writers, from the file's start.
            const std::int64_t first = readLE32(bytes, kEntryOffsetAt);
            const std::int64_t base = first == kTagBytes ? 0 : -moviBase_;
            if (first != kTagBytes && first != moviBase_ + kTagBytes) continue;
            // An index that does not name the first chunk as it lies is read some other way than this walk
            // reads it: it is not used.
            const auto firstChunk = headerAt(start_ + moviBase_ + kTagBytes + shift_);
            if (!firstChunk || firstChunk->id != readLE32(bytes, 0) ||
                firstChunk->size != readLE32(bytes, kEntrySizeAt))
                return;
            std::map<std::int64_t, std::pair<std::uint32_t, std::int64_t>> entries;
            std::int64_t last = -1;
            for (std::size_t at = 0; at + kIndexEntryBytes <= bytes.size(); at += kIndexEntryBytes) {
                const std::uint32_t id = readLE32(bytes, at);
                const std::int64_t offset = std::int64_t(readLE32(bytes, at + kEntryOffsetAt)) + base;
                // Past a seam inside the index, its entries are no longer its own.
                if (!isChunkID(id) || offset <= last || offset >= moviEnd_ - moviBase_) break;
                entries[offset] = {id, readLE32(bytes, at + kEntrySizeAt)};
                last = offset;
            }
            indexComplete_ = static_cast<std::int64_t>(entries.size()) * kIndexEntryBytes == header->size;
            if (!indexComplete_) {
                // The seam lies somewhere in the cluster where the entries stop making sense: those read from
                // that cluster on may be foreign.
                const std::int64_t stop = media + kChunkHeaderSize +
                                          static_cast<std::int64_t>(entries.size()) * kIndexEntryBytes;
                const std::int64_t safe = grid_.boundaryAtOrBefore(stop);
                const std::int64_t keep =
                    std::max<std::int64_t>(0, (safe - media - kChunkHeaderSize) / kIndexEntryBytes);
                while (static_cast<std::int64_t>(entries.size()) > keep) entries.erase(std::prev(entries.end()));
            }
            indexShift_ = shift;
            indexBase_ = base;
            index_ = std::move(entries);
            return;
        }
    }

    // The bytes of file range [from, from + length) with a seam at media `boundary` and `gap` bytes from
    // there to the rest.
    std::vector<std::uint8_t> readAcross(std::int64_t from, std::int64_t length, std::int64_t boundary,
                                         std::int64_t gap) {
        const std::int64_t media = start_ + from + shift_;
        if (media + length <= boundary) return reader_.read(media, length);
        if (media >= boundary) return reader_.read(media + gap, length);
        std::vector<std::uint8_t> bytes = reader_.read(media, boundary - media);
        const std::vector<std::uint8_t> rest = reader_.read(boundary + gap, media + length - boundary);
        bytes.insert(bytes.end(), rest.begin(), rest.end());
        return bytes;
    }

    // Whether the chunks from file offset `at` read through a seam at `boundary` with `gap`: the header at
    // `at`, and those after it that lie in the rest's first cluster (surely of the same piece).
    bool goesOn(std::int64_t at, std::int64_t containerEnd, std::int64_t boundary, std::int64_t gap) {
        const bool movi = inMovi(containerEnd);
        const std::int64_t restEnd = boundary + gap + grid_.size;
        for (;;) {
            ++reads_;
            const std::vector<std::uint8_t> bytes = readAcross(at, kRIFFHeaderSize, boundary, gap);
            if (static_cast<std::int64_t>(bytes.size()) < kChunkHeaderSize) return false;
            const Header header{readLE32(bytes, 0), readLE32(bytes, 4),
                                bytes.size() >= kRIFFHeaderSize ? readLE32(bytes, 8) : 0u};
            if (!fits(header, at, containerEnd, movi)) return false;
            if (header.id == fourCC("LIST") && header.type == fourCC("movi")) return true;
            at += kChunkHeaderSize + header.size + (header.size & 1);
            if (at >= containerEnd) return true;
            if (start_ + at + shift_ + gap + kChunkHeaderSize > restEnd) return true;
        }
    }

    // Whether the cluster at `media` holds what no video's data looks like: one byte value throughout (an
    // erased or never written cluster), or the start of a file of another kind.
    // A cluster of one byte value counts only with `uniformIsForeign`: compressed video never holds one, but
    // silent sound and padding do.
    bool looksForeign(std::int64_t media, bool uniformIsForeign = true) {
        ++reads_;
        const std::vector<std::uint8_t> bytes = reader_.read(media, grid_.size);
        if (bytes.size() < 16) return false;
        if (uniformIsForeign && std::all_of(bytes.begin(), bytes.end(), [&](std::uint8_t b) { return b == bytes[0]; }))
            return true;
        const ByteSpan head(bytes.data(), 16);
        const auto starts = [&](std::string_view magic) {
            return std::equal(magic.begin(), magic.end(), head.begin(),
                              [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
        };
        return (bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) || starts("%PDF-") || starts("RIFF") ||
               starts("\x89PNG") || starts("PK\x03\x04") || starts("GIF8") || readLE32(head, 4) == fourCC("ftyp");
    }

    // Whether the chunk at file offset `chunk`, in place, is compressed video ("00dc").
    bool isVideoChunk(std::int64_t chunk) {
        const auto header = currentHeader(chunk);
        if (!header || !isStreamChunk(header->id)) return false;
        return static_cast<std::uint8_t>(header->id >> 16) == 'd' && static_cast<std::uint8_t>(header->id >> 24) == 'c';
    }

    // Whether the entry at `entry` (an index of the walked chunks) matches the bytes of it.
    bool entryMatches(const std::vector<std::uint8_t>& bytes, std::size_t entry) const {
        if (bytes.size() < kIndexEntryBytes || entry >= walked_.size()) return false;
        const Walked& chunk = walked_[entry];
        return readLE32(bytes, 0) == chunk.id &&
               std::int64_t(readLE32(bytes, kEntryOffsetAt)) + indexBase_ == chunk.offset &&
               readLE32(bytes, kEntrySizeAt) == chunk.size;
    }

    // Checks the legacy index at file offset `at` entry by entry against the chunks walked; where an entry
    // does not match, a seam lies inside it and the rest of the index is looked for as for a broken header.
    // False, with cutAt_ set, when it is not found.
    bool indexHolds(std::int64_t at, const Header& header) {
        const std::int64_t count =
            std::min<std::int64_t>(header.size / kIndexEntryBytes, static_cast<std::int64_t>(walked_.size()));
        for (std::int64_t entry = 0; entry < count; ++entry) {
            if (cancel_.isCancelled() || reads_ > kAVIMaxHeaderReads) return false;
            const std::int64_t offset = at + kChunkHeaderSize + entry * kIndexEntryBytes;
            ++reads_;
            if (entryMatches(reader_.read(start_ + offset + shift_, kIndexEntryBytes), static_cast<std::size_t>(entry)))
                continue;
            const std::int64_t media = start_ + offset + shift_;
            const std::int64_t boundary = grid_.boundaryAtOrAfter(media);
            cutAt_ = grid_.boundaryAtOrBefore(media);
            if (boundary >= media + kIndexEntryBytes || boundary <= pieceStart_ || pieces_.size() + 1 >= kAVIMaxPieces)
                return false;
            cutAt_ = boundary;
            bool found = false;
            for (std::int64_t gap = grid_.size; gap <= kAVIReassemblyMaxGap && !found; gap += grid_.size) {
                if (boundary + gap >= std::min(reader_.size(), grid_.to) || reads_ > kAVIMaxHeaderReads) return false;
                if (owned_.overlaps(boundary + gap, boundary + gap + grid_.size)) continue;
                // The entries that start in the rest's first cluster, the cut one first.
                found = true;
                for (std::int64_t e = entry; e < count && found; ++e) {
                    const std::int64_t from = at + kChunkHeaderSize + e * kIndexEntryBytes;
                    if (start_ + from + shift_ + kIndexEntryBytes > boundary + grid_.size) break;
                    ++reads_;
                    found =
                        entryMatches(readAcross(from, kIndexEntryBytes, boundary, gap), static_cast<std::size_t>(e));
                }
                if (found) {
                    pieces_.push_back({pieceStart_, boundary - pieceStart_});
                    pieceStart_ = boundary + gap;
                    lastGap_ = gap;
                    shift_ += gap;
                }
            }
            if (!found) return false;
        }
        return true;
    }

    // Where the MJPEG frame of the chunk at file offset `chunk`, read in place, stops decoding (a media
    // offset); none when it is no frame the walker reads or it decodes whole.
    std::optional<std::int64_t> frameStop(std::int64_t chunk) {
        const std::int64_t media = start_ + chunk + shift_;
        const std::vector<std::uint8_t> head = reader_.read(media, kChunkHeaderSize);
        if (head.size() < kChunkHeaderSize || !isStreamChunk(readLE32(head, 0))) return std::nullopt;
        const std::int64_t size = readLE32(head, 4);
        if (size < 4 || size > kMaxCheckedFrame) return std::nullopt;
        const std::vector<std::uint8_t> data = reader_.read(media + kChunkHeaderSize, size);
        if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
        const auto verdict = Carvers::validateJPEGEntropy(data);
        if (verdict.kind != Carvers::JPEGEntropyVerdict::Kind::broken &&
            verdict.kind != Carvers::JPEGEntropyVerdict::Kind::truncated)
            return std::nullopt;
        return media + kChunkHeaderSize + static_cast<std::int64_t>(verdict.offset);
    }

    // Whether the frame that a seam at `boundary` may cut decodes whole across it; none when the chunk is
    // no MJPEG frame the walker reads.
    std::optional<bool> frameDecodes(std::int64_t chunk, std::int64_t boundary, std::int64_t gap) {
        const std::vector<std::uint8_t> head = readAcross(chunk, kChunkHeaderSize, boundary, gap);
        if (head.size() < kChunkHeaderSize || !isStreamChunk(readLE32(head, 0))) return std::nullopt;
        const std::int64_t size = readLE32(head, 4);
        if (size < 4 || size > kMaxCheckedFrame) return std::nullopt;
        const std::vector<std::uint8_t> data = readAcross(chunk + kChunkHeaderSize, size, boundary, gap);
        if (data.size() < 2 || data[0] != 0xFF || data[1] != 0xD8) return std::nullopt;
        const auto verdict = Carvers::validateJPEGEntropy(data);
        if (verdict.kind == Carvers::JPEGEntropyVerdict::Kind::unsupported) return std::nullopt;
        return verdict.kind == Carvers::JPEGEntropyVerdict::Kind::complete;
    }

    // Finds the seam before the broken header at file offset `at` (the header before it, at `previous`,
    // read in place) and the rest; false, with cutAt_ set, when none is found.
    bool seam(std::int64_t previous, std::int64_t at, std::int64_t containerEnd) {
        // The seam lies after the header before and no later than inside the broken one.
        const std::int64_t low = start_ + previous + shift_ + kChunkHeaderSize;
        const std::int64_t high = start_ + at + shift_ + kChunkHeaderSize - 1;
        std::vector<std::int64_t> boundaries;
        for (std::int64_t b = grid_.boundaryAtOrAfter(std::max(low, pieceStart_ + 1)); b <= high; b += grid_.size)
            boundaries.push_back(b);
        // Without the rest the video ends at the last boundary before any cluster that is surely not its own.
        cutAt_ = boundaries.empty() ? start_ + at + shift_ : boundaries.back();
        for (const std::int64_t b : boundaries) {
            if (reads_ > kAVIMaxHeaderReads) break;
            if (looksForeign(b)) {
                cutAt_ = b;
                break;
            }
        }
        // An MJPEG frame stops decoding just past the seam (the walker may name the byte before it).
        if (const auto stop = frameStop(previous); stop && !boundaries.empty())
            cutAt_ = std::max(boundaries.front(), std::min(cutAt_, grid_.boundaryAtOrBefore(*stop + 1)));
        if (boundaries.empty() || pieces_.size() + 1 >= kAVIMaxPieces) return false;
        const std::int64_t latest = boundaries.back();
        for (std::int64_t gap = grid_.size; gap <= kAVIReassemblyMaxGap; gap += grid_.size) {
            if (cancel_.isCancelled() || reads_ > kAVIMaxHeaderReads) return false;
            if (latest + gap >= std::min(reader_.size(), grid_.to)) return false;
            std::vector<std::int64_t> passing;
            for (auto b = boundaries.rbegin(); b != boundaries.rend(); ++b) {
                const std::int64_t rest = *b + gap;
                if (owned_.overlaps(rest, rest + grid_.size)) continue;
                if (goesOn(at, containerEnd, *b, gap)) passing.push_back(*b);
            }
            if (passing.empty()) continue;
            // The seam inside an MJPEG frame lies where the frame decodes to its end.
            std::optional<std::int64_t> pinned;
            int decoding = 0;
            bool checked = false;
            for (const std::int64_t b : passing) {
                const auto decodes = frameDecodes(previous, b, gap);
                if (!decodes) continue;
                checked = true;
                if (*decodes) {
                    pinned = b;
                    ++decoding;
                }
            }
            if (checked && decoding != 1) continue;
            if (!checked) {
                // Data that cannot be decoded here: clusters of another kind (a file's start, one byte over
                // and over) are no part of the video, and the seam lies before those of the gap's start and
                // after those of its end.
                const std::int64_t earliest = passing.back();
                const std::int64_t latestPassing = passing.front();
                const bool video = isVideoChunk(previous);
                std::vector<std::int64_t> plausible;
                for (const std::int64_t b : passing) {
                    bool clear = true;
                    for (std::int64_t c = earliest; c < b && clear; c += grid_.size) clear = !looksForeign(c, video);
                    for (std::int64_t c = b + gap; c < latestPassing + gap && clear; c += grid_.size)
                        clear = !looksForeign(c, video);
                    if (clear) plausible.push_back(b);
                }
                if (plausible.empty()) continue;
                pinned = plausible.front();  // the latest: just before the broken header
                if (plausible.size() > 1) ++unverified_;
            }
            pieces_.push_back({pieceStart_, *pinned - pieceStart_});
            pieceStart_ = *pinned + gap;
            lastGap_ = gap;
            shift_ += gap;
            return true;
        }
        return false;
    }

    BlockReader& reader_;
    const std::int64_t start_;
    const ClusterGrid& grid_;
    const OwnedRanges& owned_;
    const CancelFlag& cancel_;
    std::int64_t fileEnd_ = 0;
    std::int64_t shift_ = 0;
    std::int64_t pieceStart_ = start_;
    std::int64_t cutAt_ = 0;
    // The gap before the current piece.
    std::int64_t lastGap_ = 0;
    std::vector<Extent> pieces_;
    std::int64_t moviBase_ = 0;
    std::int64_t moviEnd_ = -1;
    // Chunk id and size by offset from the "movi" tag, from the legacy index.
    std::map<std::int64_t, std::pair<std::uint32_t, std::int64_t>> index_;
    bool indexComplete_ = false;
    std::int64_t indexShift_ = -1;
    std::int64_t indexBase_ = 0;
    // The stream chunks walked in the frame list: offset from the "movi" tag, id and size.
    struct Walked {
        std::int64_t offset;
        std::uint32_t id;
        std::int64_t size;
    };
    std::vector<Walked> walked_;
    std::int64_t reads_ = 0;
    int unverified_ = 0;
};

}  // namespace

AVIPieces findAVIPieces(BlockReader& reader, std::int64_t start, const ClusterGrid& grid, const OwnedRanges& owned,
                        const CancelFlag& cancel) {
    if (grid.size <= 0 || start < 0) return {};
    return Walk(reader, start, grid, owned, cancel).run();
}

int reassembleAVIs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& /*rejected*/) {
    OwnedRanges& owned = context.owned;
    int rebuilt = 0;
    const std::size_t count = files.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (context.cancel.isCancelled()) break;
        CarvedFile& file = files[i];
        if (file.ext != "avi" || file.extents || file.sizeEstimated || file.size <= 0) continue;
        // The carve's own bytes past a break are no more its than any other's.
        owned.removeFile(file);
        std::optional<AVIPieces> chosen;
        std::optional<AVIPieces> cut;
        for (const ClusterGrid& grid : context.gridsAt(file.offset)) {
            if (context.cancel.isCancelled()) break;
            AVIPieces found = findAVIPieces(context.reader, file.offset, grid, owned, context.cancel);
            if (found.verdict == AVIPieces::Verdict::whole || found.verdict == AVIPieces::Verdict::unknown) break;
            if (found.verdict == AVIPieces::Verdict::rebuilt) {
                chosen = std::move(found);
                break;
            }
            // Each grid's cut holds no byte its walk found foreign: the shortest holds none any walk found.
            const auto length = [](const AVIPieces& pieces) {
                std::int64_t total = 0;
                for (const Extent& piece : pieces.pieces) total += piece.length;
                return total;
            };
            if (!cut || length(found) < length(*cut)) cut = std::move(found);
        }
        if (chosen) {
            for (std::size_t p = 1; p < chosen->pieces.size(); ++p) {
                const Extent& piece = chosen->pieces[p];
                if (owned.overlaps(piece.offset, piece.offset + piece.length)) {
                    cut = AVIPieces{AVIPieces::Verdict::cut, {chosen->pieces[0]}, 0};
                    chosen.reset();
                    break;
                }
            }
        }
        if (chosen) {
            const std::string detail = file.detail;
            giveReassembledPieces(file, chosen->pieces, detail);
            if (chosen->unverifiedSeams > 0)
                appendRemark(file.detail, t("giunzione non verificata dal contenuto: può contenere dati estranei",
                                            "seam not verified by content: it may hold foreign bytes"));
            for (const Extent& piece : chosen->pieces) owned.add(piece);
            ++rebuilt;
            continue;
        }
        if (cut) std::erase_if(cut->pieces, [](const Extent& piece) { return piece.length <= 0; });
        if (cut && cut->pieces.size() > 1) {
            // Pieces found up to a break whose rest is gone.
            const std::string detail = file.detail;
            giveReassembledPieces(file, cut->pieces, detail);
            file.truncated = true;
            appendRemark(file.detail, t("troncato: il resto non si trova", "truncated: its rest was not found"));
            for (const Extent& piece : cut->pieces) owned.add(piece);
            continue;
        }
        if (cut && cut->pieces.size() == 1 && cut->pieces[0].length > 0 && cut->pieces[0].length < file.size) {
            // The rest is gone: the video ends at its break, not in the bytes that follow it, which are
            // scanned for the files they hold.
            const std::int64_t from = file.offset + cut->pieces[0].length;
            const std::int64_t to = file.offset + file.size;
            file.size = cut->pieces[0].length;
            file.truncated = true;
            appendRemark(file.detail, t("troncato: il resto non si trova", "truncated: its rest was not found"));
            owned.addFile(file);
            if (context.rescan) context.rescan(from, to, files);
            continue;
        }
        owned.addFile(file);
    }
    return rebuilt;
}

}  // namespace tessora
