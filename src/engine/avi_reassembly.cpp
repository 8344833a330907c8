#include "engine/avi_reassembly.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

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
            const auto header = headerAt(media);
            if (!header || !fits(*header, at, containerEnd, inMovi(containerEnd))) {
                if (!seam(previous, at, containerEnd, result)) {
                    result.verdict = AVIPieces::Verdict::cut;
                    result.pieces = pieces_;
                    result.pieces.push_back({pieceStart_, cutAt_ - pieceStart_});
                    return result;
                }
                continue;  // the same header, read from the rest
            }
            previous = at;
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

    std::optional<Header> headerAt(std::int64_t media) {
        ++reads_;
        if (media < 0 || media + kRIFFHeaderSize > reader_.size()) {
            if (media < 0 || media + kChunkHeaderSize > reader_.size()) return std::nullopt;
        }
        const std::vector<std::uint8_t> bytes = reader_.read(media, kRIFFHeaderSize);
        if (static_cast<std::int64_t>(bytes.size()) < kChunkHeaderSize) return std::nullopt;
        return Header{readLE32(bytes, 0), readLE32(bytes, 4), bytes.size() >= 12 ? readLE32(bytes, 8) : 0u};
    }

    // Whether `header` may stand at file offset `at` of a container ending at `containerEnd`.
    bool fits(const Header& header, std::int64_t at, std::int64_t containerEnd, bool movi) const {
        if (!isChunkID(header.id) || at + kChunkHeaderSize + header.size > containerEnd) return false;
        if (header.id == fourCC("RIFF")) return false;
        if (!movi) return true;
        if (const auto entry = index_.find(at - moviBase_); entry != index_.end())
            return entry->second.first == header.id && entry->second.second == header.size;
        if (header.id == fourCC("JUNK") || isIndexChunk(header.id)) return true;
        if (header.id == fourCC("LIST")) return header.type == fourCC("rec ");
        // The index lists every stream chunk: one it does not list is no chunk of this file.
        return isStreamChunk(header.id) && index_.empty();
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
            const std::int64_t first = readLE32(bytes, 8);
            const std::int64_t base = first == 4 ? 0 : -moviBase_;
            if (first != 4 && first != moviBase_ + 4) continue;
            std::map<std::int64_t, std::pair<std::uint32_t, std::int64_t>> entries;
            std::int64_t last = -1;
            for (std::size_t at = 0; at + kIndexEntryBytes <= bytes.size(); at += kIndexEntryBytes) {
                const std::uint32_t id = readLE32(bytes, at);
                const std::int64_t offset = std::int64_t(readLE32(bytes, at + 8)) + base;
                // Past a seam inside the index, its entries are no longer its own.
                if (!isChunkID(id) || offset <= last || offset >= moviEnd_ - moviBase_) break;
                entries[offset] = {id, readLE32(bytes, at + 12)};
                last = offset;
            }
            // An index cut short by a seam inside it leaves the seam unchecked.
            if (static_cast<std::int64_t>(entries.size()) * kIndexEntryBytes != header->size) ++unverified_;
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
            const Header header{readLE32(bytes, 0), readLE32(bytes, 4), bytes.size() >= 12 ? readLE32(bytes, 8) : 0u};
            if (!fits(header, at, containerEnd, movi)) return false;
            if (header.id == fourCC("LIST") && header.type == fourCC("movi")) return true;
            at += kChunkHeaderSize + header.size + (header.size & 1);
            if (at >= containerEnd) return true;
            if (start_ + at + shift_ + gap + kChunkHeaderSize > restEnd) return true;
        }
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
    bool seam(std::int64_t previous, std::int64_t at, std::int64_t containerEnd, AVIPieces&) {
        // The seam lies after the header before and no later than inside the broken one.
        const std::int64_t low = start_ + previous + shift_ + kChunkHeaderSize;
        const std::int64_t high = start_ + at + shift_ + kChunkHeaderSize - 1;
        std::vector<std::int64_t> boundaries;
        for (std::int64_t b = grid_.boundaryAtOrAfter(std::max(low, pieceStart_ + 1)); b <= high; b += grid_.size)
            boundaries.push_back(b);
        cutAt_ = boundaries.empty() ? start_ + at + shift_ : boundaries.back();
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
                pinned = passing.front();  // the latest boundary: just before the broken header
                if (passing.size() > 1) ++unverified_;
            }
            pieces_.push_back({pieceStart_, *pinned - pieceStart_});
            pieceStart_ = *pinned + gap;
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
    std::vector<Extent> pieces_;
    std::int64_t moviBase_ = 0;
    std::int64_t moviEnd_ = -1;
    // Chunk id and size by offset from the "movi" tag, from the legacy index.
    std::map<std::int64_t, std::pair<std::uint32_t, std::int64_t>> index_;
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
            if (!cut) cut = std::move(found);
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
            // The rest is gone: the video ends at its break, not in the bytes that follow it.
            file.size = cut->pieces[0].length;
            file.truncated = true;
            appendRemark(file.detail, t("troncato: il resto non si trova", "truncated: its rest was not found"));
        }
        owned.addFile(file);
    }
    return rebuilt;
}

}  // namespace tessora
