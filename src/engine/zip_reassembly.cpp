#include "engine/zip_reassembly.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <span>
#include <string_view>

#include "carvers/scan_memo.h"
#include "carvers/zip.h"
#include "carvers/zip_layout.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"
#include "engine/fragments.h"

namespace tessora {
namespace {

using namespace ZipLayout;

// A data descriptor: CRC-32 and both sizes, after an optional signature.
constexpr std::int64_t kDescriptorSize = 12;
constexpr std::int64_t kSignatureSize = 4;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
// A count that says the value is in the ZIP64 end record, which this search does not follow.
constexpr std::uint16_t kCountInZip64 = 0xFFFF;

// Bytes of the first member's contents read to tell an OpenDocument or EPUB by its "mimetype".
constexpr std::int64_t kMimetypeRead = 64;

// CRC-32 of ISO 3309 (reflected, polynomial 0xEDB88320), which APPNOTE.TXT 4.4.7 gives every member.
constexpr std::uint32_t kCRCPolynomial = 0xEDB88320u;
constexpr std::array<std::uint32_t, 256> kCRCTable = [] {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? kCRCPolynomial ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}();

// The CRC-32 of the bytes before (whose CRC-32 is `crc`) followed by `bytes`.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0) {
    std::uint32_t c = ~crc;
    for (const std::uint8_t b : bytes) c = kCRCTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return ~c;
}

// a(x)·b(x) modulo the CRC's polynomial, both reflected as the CRC keeps them (x^0 in the top bit).
std::uint32_t multiplyModulo(std::uint32_t a, std::uint32_t b) {
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if ((a & m) != 0) product ^= b;
        b = (b & 1) != 0 ? (b >> 1) ^ kCRCPolynomial : b >> 1;
    }
    return product;
}

// The CRC-32 of A then B from the CRC-32 of each and B's length: A's shifted by |B| bytes, that is
// multiplied by x^(8·|B|), plus B's.
std::uint32_t crc32Combine(std::uint32_t first, std::uint32_t second, std::int64_t secondLength) {
    std::uint32_t power = 1u << 31;   // x^0
    std::uint32_t square = 1u << 30;  // x^1, squared up to x^8: one byte
    for (int i = 0; i < 3; ++i) square = multiplyModulo(square, square);
    for (auto n = static_cast<std::uint64_t>(secondLength); n != 0; n >>= 1) {
        if ((n & 1) != 0) power = multiplyModulo(power, square);
        square = multiplyModulo(square, square);
    }
    return multiplyModulo(power, first) ^ second;
}

// Bytes after a boundary that tell free space: a sector of zeros.
constexpr std::int64_t kZeroProbeBytes = 512;
// Most boundaries of one seam looked at for free space after them.
constexpr std::int64_t kZIPReassemblyZeroProbes = 1 << 16;

// Bytes read at a time where a member's contents are run through the CRC.
constexpr std::int64_t kCRCReadStep = 1 * MiB;

struct Member {
    std::string name;
    std::int64_t offset = 0;  // of its local header, from the archive's start
    std::uint32_t crc = 0;
    std::uint32_t compressed = 0;
    std::uint32_t uncompressed = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
};

// The members a central directory of exactly `entries` entries filling all of `bytes` lists, by offset;
// none when it is no such directory or it leaves ZIP64 fields to follow.
std::optional<std::vector<Member>> parseDirectory(ByteSpan bytes, std::size_t entries) {
    if (entries == 0 || entries > bytes.size() / kCentralHeaderSize) return std::nullopt;
    std::vector<Member> members;
    members.reserve(entries);
    std::size_t q = 0;
    for (std::size_t i = 0; i < entries; ++i) {
        if (!rangeInside(bytes, q, kCentralHeaderSize) || readLE32(bytes, q) != kCentralHeader) return std::nullopt;
        Member m;
        m.flags = readLE16(bytes, q + kCentralFlags);
        m.method = readLE16(bytes, q + kCentralMethod);
        m.crc = readLE32(bytes, q + kCentralCRC);
        m.compressed = readLE32(bytes, q + kCentralCompressedSize);
        m.uncompressed = readLE32(bytes, q + kCentralUncompressedSize);
        const std::uint32_t local = readLE32(bytes, q + kCentralLocalOffset);
        if (m.compressed == kSizeInZip64 || m.uncompressed == kSizeInZip64 || local == kSizeInZip64)
            return std::nullopt;
        m.offset = local;
        const std::size_t nameLength = readLE16(bytes, q + kCentralNameLength);
        const std::size_t nameStart = q + kCentralHeaderSize;
        if (!rangeInside(bytes, nameStart, nameLength)) return std::nullopt;
        m.name.assign(reinterpret_cast<const char*>(bytes.data() + nameStart), nameLength);
        q = nameStart + nameLength + readLE16(bytes, q + kCentralExtraLength) +
            readLE16(bytes, q + kCentralCommentLength);
        members.push_back(std::move(m));
    }
    if (q != bytes.size()) return std::nullopt;
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.offset < b.offset; });
    for (std::size_t i = 1; i < members.size(); ++i)
        if (members[i].offset == members[i - 1].offset) return std::nullopt;
    return members;
}

// Where the archive's bytes lie: from each seam's position in the archive on, `shift` bytes further on the
// media than the archive's start plus that position.
struct Seam {
    std::int64_t at = 0;
    std::int64_t shift = 0;
};

class Layout {
public:
    Layout(std::int64_t start, std::int64_t size) : start_(start), size_(size) {}

    void add(Seam seam) { seams_.push_back(seam); }
    void dropLast() { seams_.pop_back(); }
    std::size_t pieces() const { return seams_.size() + 1; }

    // The archive's bytes [at, at + count), read across the seams; shorter when the media ends.
    std::vector<std::uint8_t> read(BlockReader& reader, std::int64_t at, std::int64_t count) const {
        std::vector<std::uint8_t> out;
        while (count > 0) {
            std::int64_t shift = 0;
            std::int64_t next = std::numeric_limits<std::int64_t>::max();
            for (const Seam& seam : seams_) {
                if (seam.at <= at)
                    shift = seam.shift;
                else
                    next = std::min(next, seam.at);
            }
            const std::int64_t length = std::min(count, next - at);
            const auto bytes = reader.read(start_ + at + shift, length);
            out.insert(out.end(), bytes.begin(), bytes.end());
            if (static_cast<std::int64_t>(bytes.size()) < length) break;
            at += length;
            count -= length;
        }
        return out;
    }

    // The media ranges of the archive's bytes up to `end`, in file order.
    std::vector<Extent> extents(std::int64_t end) const {
        std::vector<Extent> out;
        std::int64_t from = 0;
        std::int64_t shift = 0;
        for (const Seam& seam : seams_) {
            if (seam.at >= end) break;
            out.push_back({start_ + from + shift, seam.at - from});
            from = seam.at;
            shift = seam.shift;
        }
        if (end > from) out.push_back({start_ + from + shift, end - from});
        return out;
    }
    std::vector<Extent> extents() const { return extents(size_); }

private:
    std::int64_t start_;
    std::int64_t size_;
    std::vector<Seam> seams_;  // by position
};

enum class Check { good, bad, unchecked };

// Where end record signatures lie, found once for all the archives of a scan: the archives are looked at
// from the media's start on, and each one's search goes on from where the searches before stopped.
class EndRecordSignatures {
public:
    // The first signature lying whole in [from, to); none when there is none.
    std::optional<std::int64_t> find(BlockReader& reader, std::int64_t from, std::int64_t to) {
        if (from < searchedFrom_ || from > searchedTo_) {
            hits_.clear();
            searchedFrom_ = searchedTo_ = from;
        }
        const auto known = std::lower_bound(hits_.begin(), hits_.end(), from);
        if (known != hits_.end()) return *known < to ? std::optional(*known) : std::nullopt;
        if (to <= searchedTo_) return std::nullopt;
        const auto hit = memo_.find(reader, kEndRecordMagic, searchedTo_, to);
        searchedTo_ = hit ? *hit + 1 : to;
        if (hit) hits_.push_back(*hit);
        return hit;
    }

private:
    Carvers::NextOccurrenceMemo memo_;
    // Every signature in [searchedFrom_, searchedTo_), in order.
    std::vector<std::int64_t> hits_;
    std::int64_t searchedFrom_ = 0;
    std::int64_t searchedTo_ = 0;
};

// The search for one archive: its reader, its budget and what it found out.
class Search {
public:
    Search(const ReassemblyContext& context, std::int64_t start, EndRecordSignatures& signatures)
        : context_(context), start_(start), signatures_(signatures) {}

    std::optional<ZIPPieces> run();

private:
    struct EndRecord {
        std::int64_t at = 0;  // on the media
        std::size_t entries = 0;
        std::int64_t directoryOffset = 0;
        std::int64_t directorySize = 0;
        std::int64_t size = 0;  // the archive's, through the end record's comment
    };
    // One archive of the end record `end`: its members, where its central directory lies, and its size.
    struct Archive {
        EndRecord end;
        std::vector<Member> members;
        std::int64_t shift = 0;             // of the end record
        std::optional<Seam> directorySeam;  // a seam inside the central directory or before the end record
    };

    std::optional<EndRecord> endRecordAt(std::int64_t at);
    std::optional<Archive> archiveOf(const EndRecord& end);
    std::optional<ZIPPieces> solve(const Archive& archive, const ClusterGrid& grid);
    bool headerAt(std::int64_t at, const Member& member);
    std::optional<std::vector<std::int64_t>> storedSeams(const Member& member, std::int64_t dataAt, std::int64_t shift,
                                                         std::int64_t next, const std::vector<std::int64_t>& seams);
    // Reads `count` bytes from `from` on of what a CRC-32 is taken over.
    using Read = std::function<std::vector<std::uint8_t>(std::int64_t from, std::int64_t count)>;
    // The CRC-32 of `length` bytes given by `read` a step at a time; none short of them or past the budget.
    std::optional<std::uint32_t> crcOf(std::int64_t length, const Read& read);
    Check checkMember(const Layout& layout, const Member& member, std::int64_t& spanEnd);
    bool spend(std::int64_t bytes) {
        work_ += bytes;
        return work_ <= kZIPReassemblyWorkBytes && !context_.cancel.isCancelled();
    }
    std::string kindOf(const Layout& layout, const std::vector<Member>& members);

    const ReassemblyContext& context_;
    std::int64_t start_;
    EndRecordSignatures& signatures_;
    std::int64_t work_ = 0;
};

std::optional<Search::EndRecord> Search::endRecordAt(std::int64_t at) {
    const auto record = context_.reader.read(at, kEndRecordSize);
    if (static_cast<std::int64_t>(record.size()) < kEndRecordSize || readLE32(record, 0) != kEndRecord)
        return std::nullopt;
    const std::uint16_t entries = readLE16(record, kEndTotalEntries);
    const std::uint32_t size = readLE32(record, kEndDirectorySize);
    const std::uint32_t offset = readLE32(record, kEndDirectoryOffset);
    if (entries == 0 || entries == kCountInZip64 || offset == kSizeInZip64 || size == kSizeInZip64 ||
        size > kZIPReassemblyMaxDirectory)
        return std::nullopt;
    // The comment is the archive's last bytes: it must end inside the media.
    const std::uint16_t comment = readLE16(record, kEndCommentLength);
    if (!rangeInside(at, kEndRecordSize + comment, context_.reader.size())) return std::nullopt;
    EndRecord end;
    end.at = at;
    end.entries = entries;
    end.directoryOffset = offset;
    end.directorySize = size;
    end.size = std::int64_t{offset} + size + kEndRecordSize + comment;
    return end;
}

bool Search::headerAt(std::int64_t at, const Member& member) {
    const auto length = kLocalHeaderSize + static_cast<std::int64_t>(member.name.size());
    if (at < 0 || !spend(length)) return false;
    const auto header = context_.reader.read(at, length);
    return static_cast<std::int64_t>(header.size()) == length && readLE32(header, 0) == kLocalHeader &&
           readLE16(header, kLocalNameLength) == member.name.size() &&
           std::equal(member.name.begin(), member.name.end(), header.begin() + kLocalHeaderSize);
}

// The archive the end record `end` closes, when its central directory can be read and its first member
// is the one at the search's start; the directory lies whole before the end record, whole where its
// offset says with the end record in a piece of its own, or split by a seam on a cluster boundary.
std::optional<Search::Archive> Search::archiveOf(const EndRecord& end) {
    BlockReader& reader = context_.reader;
    Archive archive;
    archive.end = end;
    archive.shift = end.at - start_ - end.directoryOffset - end.directorySize;
    // No shift: the carver saw the archive whole, or it is not this archive's.
    if (archive.shift <= 0) return std::nullopt;
    if (!spend(end.directorySize)) return std::nullopt;

    const std::int64_t directoryEnd = end.directoryOffset + end.directorySize;
    auto members = parseDirectory(reader.read(end.at - end.directorySize, end.directorySize), end.entries);
    if (!members) {
        // A seam inside the central directory, or right before the end record: the directory's first
        // part lies where its offset says (the archive's pieces before have no shift then).
        const std::vector<std::uint8_t> first = reader.read(start_ + end.directoryOffset, end.directorySize);
        if (static_cast<std::int64_t>(first.size()) < end.directorySize) return std::nullopt;
        for (const ClusterGrid& grid : context_.gridsAt(end.at)) {
            if (archive.shift % grid.size != 0) continue;
            for (std::int64_t piece = grid.boundaryAtOrBefore(end.at); piece > end.at - end.directorySize;
                 piece -= grid.size) {
                const std::int64_t seam = piece - start_ - archive.shift;
                std::vector<std::uint8_t> bytes(first.begin(), first.begin() + (seam - end.directoryOffset));
                const auto rest = reader.read(piece, directoryEnd - seam);
                bytes.insert(bytes.end(), rest.begin(), rest.end());
                members = parseDirectory(bytes, end.entries);
                if (members) {
                    archive.directorySeam = Seam{seam, archive.shift};
                    break;
                }
            }
            if (members) break;
        }
        if (!members) return std::nullopt;
    }
    // The archive starts with the member whose header was refused at the search's start.
    if (members->front().offset != 0 || !headerAt(start_, members->front())) return std::nullopt;
    if (members->back().offset >= end.directoryOffset) return std::nullopt;
    archive.members = std::move(*members);
    return archive;
}

// Whether the member's local header, data and data descriptor read through `layout` are whole: its CRC-32
// over its contents (inflated when deflated) as the central directory states. `spanEnd` is set to where
// its records end in the archive.
Check Search::checkMember(const Layout& layout, const Member& member, std::int64_t& spanEnd) {
    BlockReader& reader = context_.reader;
    const auto header = layout.read(reader, member.offset, kLocalHeaderSize + std::ssize(member.name));
    if (std::ssize(header) < kLocalHeaderSize + std::ssize(member.name) || readLE32(header, 0) != kLocalHeader ||
        readLE16(header, kLocalNameLength) != member.name.size() ||
        !std::equal(member.name.begin(), member.name.end(), header.begin() + kLocalHeaderSize))
        return Check::bad;
    const std::int64_t dataAt = member.offset + kLocalHeaderSize + std::ssize(member.name) +
                                readLE16(header, kLocalExtraLength);
    spanEnd = dataAt + member.compressed;
    if ((member.flags & kFlagDataDescriptor) != 0) {
        const auto descriptor = layout.read(reader, spanEnd, kSignatureSize + kDescriptorSize);
        if (std::ssize(descriptor) < kSignatureSize + kDescriptorSize) return Check::bad;
        const std::size_t fields = readLE32(descriptor, 0) == kDataDescriptor ? kSignatureSize : 0;
        if (readLE32(descriptor, fields) != member.crc) return Check::bad;
        spanEnd += static_cast<std::int64_t>(fields) + kDescriptorSize;
    }

    const bool checkable = (member.flags & kFlagEncrypted) == 0 &&
                           (member.method == kMethodStored || (member.method == kMethodDeflated && context_.inflate &&
                                                               member.uncompressed <= kZIPReassemblyMaxInflate));
    if (!checkable) return Check::unchecked;
    if (member.method == kMethodStored) {
        if (member.compressed != member.uncompressed) return Check::bad;
        const auto crc = crcOf(member.compressed, [&](std::int64_t from, std::int64_t count) {
            return layout.read(reader, dataAt + from, count);
        });
        if (!crc) return work_ > kZIPReassemblyWorkBytes ? Check::unchecked : Check::bad;
        return *crc == member.crc ? Check::good : Check::bad;
    }
    // Deflated data is hardly larger than what it inflates to: no more of it is read than would be inflated.
    if (member.compressed > kZIPReassemblyMaxInflate) return Check::unchecked;
    if (!spend(member.compressed)) return Check::unchecked;
    const auto data = layout.read(reader, dataAt, member.compressed);
    if (data.size() != member.compressed) return Check::bad;
    if (!spend(member.uncompressed)) return Check::unchecked;
    const auto inflated = context_.inflate(data, false, member.uncompressed);
    if (!inflated || inflated->size() != member.uncompressed || crc32(*inflated) != member.crc) return Check::bad;
    return Check::good;
}

std::optional<std::uint32_t> Search::crcOf(std::int64_t length, const Read& read) {
    std::uint32_t crc = 0;
    for (std::int64_t done = 0; done < length;) {
        const std::int64_t step = std::min(kCRCReadStep, length - done);
        if (!spend(step)) return std::nullopt;
        const auto bytes = read(done, step);
        if (std::ssize(bytes) < step) return std::nullopt;
        crc = crc32(bytes, crc);
        done += step;
    }
    return crc;
}

// The seams of `seams` (ascending) at which the stored member's contents, from `dataAt` in the archive,
// read from the piece of `shift` before the seam and from the piece of `next` after it, have the CRC-32
// the directory states. Each piece is read once whatever the number of seams: the CRC-32 of every stretch
// between two seams is taken in both pieces and the stretches are combined. None past the budget.
std::optional<std::vector<std::int64_t>> Search::storedSeams(const Member& member, std::int64_t dataAt,
                                                             std::int64_t shift, std::int64_t next,
                                                             const std::vector<std::int64_t>& seams) {
    const std::int64_t dataEnd = dataAt + member.compressed;
    std::vector<std::int64_t> points{dataAt};
    for (const std::int64_t seam : seams) points.push_back(std::clamp(seam, dataAt, dataEnd));
    points.push_back(dataEnd);
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    const std::size_t stretches = points.size() - 1;
    // before[j]: the contents up to points[j] from the first piece; after[j]: from points[j] on, the second's.
    std::vector<std::uint32_t> before(points.size(), 0);
    std::vector<std::uint32_t> after(points.size(), 0);
    std::vector<std::uint32_t> second(stretches, 0);
    for (std::size_t j = 0; j < stretches; ++j) {
        const std::int64_t length = points[j + 1] - points[j];
        const auto onMedia = [&](std::int64_t at) {
            return [this, at](std::int64_t from, std::int64_t count) { return context_.reader.read(at + from, count); };
        };
        const auto first = crcOf(length, onMedia(start_ + points[j] + shift));
        const auto rest = crcOf(length, onMedia(start_ + points[j] + next));
        if (!first || !rest) return std::nullopt;
        before[j + 1] = crc32Combine(before[j], *first, length);
        second[j] = *rest;
    }
    for (std::size_t j = stretches; j-- > 0;) after[j] = crc32Combine(second[j], after[j + 1], dataEnd - points[j + 1]);
    std::vector<std::int64_t> matching;
    for (const std::int64_t seam : seams) {
        const std::int64_t at = std::clamp(seam, dataAt, dataEnd);
        const auto j = static_cast<std::size_t>(std::lower_bound(points.begin(), points.end(), at) - points.begin());
        if (crc32Combine(before[j], after[j], dataEnd - at) == member.crc) matching.push_back(seam);
    }
    return matching;
}

std::string Search::kindOf(const Layout& layout, const std::vector<Member>& members) {
    std::vector<std::string> names;
    names.reserve(members.size());
    for (const Member& m : members) names.push_back(m.name);
    std::vector<std::uint8_t> mimetype;
    if (members.front().name == "mimetype") {
        const auto header = layout.read(context_.reader, 0, kLocalHeaderSize);
        if (std::ssize(header) == kLocalHeaderSize)
            mimetype =
                layout.read(context_.reader,
                            kLocalHeaderSize + readLE16(header, kLocalNameLength) + readLE16(header, kLocalExtraLength),
                            kMimetypeRead);
    }
    return std::string(
        Carvers::zipKind(names, std::string_view(reinterpret_cast<const char*>(mimetype.data()), mimetype.size())));
}

// The archive's pieces on `grid`: each member's header is looked for with the shift of the member before,
// then with the end record's, then with each shift between on the grid; a seam lies between two members
// found with different shifts, on a boundary of the grid, and the members around it are checked.
std::optional<ZIPPieces> Search::solve(const Archive& archive, const ClusterGrid& grid) {
    const std::vector<Member>& members = archive.members;
    const std::int64_t total = archive.shift;
    const std::int64_t directoryAt = archive.end.directoryOffset;
    if (total % grid.size != 0) return std::nullopt;

    // The shift each member's header was found with; none for a header that no shift shows whole.
    std::vector<std::optional<std::int64_t>> shifts(members.size());
    std::int64_t current = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const Member& m = members[i];
        const std::int64_t at = start_ + m.offset;
        std::optional<std::int64_t> found;
        if (headerAt(at + current, m)) {
            found = current;
        } else if (headerAt(at + total, m)) {
            found = total;
        } else {
            for (std::int64_t shift = current + grid.size; shift < total; shift += grid.size) {
                if (!headerAt(at + shift, m)) {
                    if (work_ > kZIPReassemblyWorkBytes || context_.cancel.isCancelled()) return std::nullopt;
                    continue;
                }
                found = shift;
                break;
            }
        }
        shifts[i] = found;
        if (found) current = *found;
    }
    // The directory's own shift: the end record's, or none before a seam inside it.
    const std::int64_t directoryShift = archive.directorySeam ? 0 : total;
    if (current > directoryShift) return std::nullopt;

    Layout layout(start_, archive.end.size);
    ZIPPieces result;
    result.members = members.size();
    // Damaged with none of its bytes known is nothing to report.
    const auto damaged = [&](std::int64_t knownUpTo, std::string at) -> std::optional<ZIPPieces> {
        if (knownUpTo <= 0) return std::nullopt;
        result.outcome = ZIPPieces::Outcome::damaged;
        result.pieces = layout.extents(knownUpTo);
        result.brokenAt = std::move(at);
        result.ext = kindOf(layout, members);
        return result;
    };

    // Walk the runs of members found with one shift; `last` is the last member of the run so far.
    std::int64_t shift = 0;
    std::int64_t pieceFrom = 0;  // where the piece of `shift` begins in the archive
    std::size_t last = 0;
    for (std::size_t i = 1; i <= members.size(); ++i) {
        const bool directory = i == members.size();
        const std::int64_t next = directory ? directoryShift : shifts[i].value_or(shift);
        if (!directory && !shifts[i]) continue;
        if (next == shift) {
            // No seam between the two: a header between them that no shift showed is damaged where it lies.
            for (std::size_t k = last + 1; k < i; ++k) {
                std::int64_t spanEnd = 0;
                if (checkMember(layout, members[k], spanEnd) == Check::bad)
                    return damaged(members[last].offset, members[k].name);
            }
            if (directory) break;
            last = i;
            continue;
        }
        const std::int64_t nextAt = directory ? directoryAt : members[i].offset;
        if (layout.pieces() >= kZIPReassemblyMaxPieces) return std::nullopt;
        // The seam lies after the last member's header found before it and at or before the first one after.
        const Member& before = members[last];
        const std::int64_t low = before.offset + kLocalHeaderSize + std::ssize(before.name);
        struct Candidate {
            std::int64_t at;
            std::vector<std::string> unchecked;
        };
        std::vector<std::int64_t> seams;
        bool beforeAFile = false;
        for (std::int64_t boundary = grid.boundaryAtOrAfter(start_ + low + shift + 1);
             boundary <= start_ + nextAt + shift; boundary += grid.size) {
            const std::int64_t piece = boundary + (next - shift);
            if (piece >= std::min(context_.reader.size(), grid.to)) break;
            // The piece before the seam holds no other file's bytes: a seam further on would give it some.
            if (context_.owned.overlaps(start_ + pieceFrom + shift, boundary)) {
                beforeAFile = true;
                break;
            }
            if (context_.owned.overlaps(piece, std::min(piece + grid.size, start_ + nextAt + next))) continue;
            seams.push_back(boundary - start_ - shift);
        }
        // Each seam costs a check of the members across it: the likeliest go first, the boundary where
        // another file begins (the clusters between the pieces are often one) and boundaries followed by
        // a sector of zeros (free space), then the others in order.
        const std::int64_t lastSeam = seams.empty() ? -1 : seams.back();
        std::stable_partition(seams.begin(), seams.end(), [&](std::int64_t seam) {
            if (beforeAFile && seam == lastSeam) return true;
            if (std::ssize(seams) > kZIPReassemblyZeroProbes) return false;
            const auto sector = context_.reader.read(start_ + seam + shift, kZeroProbeBytes);
            return std::ssize(sector) == kZeroProbeBytes &&
                   std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0; });
        });
        // One stored member across the seam: its CRC-32 picks the seams worth a whole check in one pass.
        if (i == last + 1 && before.method == kMethodStored && (before.flags & kFlagEncrypted) == 0 &&
            seams.size() > 1) {
            const auto header = layout.read(context_.reader, before.offset, kLocalHeaderSize);
            if (std::ssize(header) < kLocalHeaderSize) return std::nullopt;
            const std::int64_t dataAt = low + readLE16(header, kLocalExtraLength);
            const auto matching = storedSeams(before, dataAt, shift, next, seams);
            if (!matching) {
                if (context_.cancel.isCancelled()) return std::nullopt;
                return damaged(low, before.name);
            }
            seams = *matching;
        }
        std::optional<Candidate> good;
        std::vector<Candidate> open;
        for (const std::int64_t seam : seams) {
            layout.add({seam, next});
            Candidate candidate{seam, {}};
            bool bad = false;
            for (std::size_t k = last; k < i && !bad; ++k) {
                std::int64_t spanEnd = 0;
                const Check check = checkMember(layout, members[k], spanEnd);
                bad = check == Check::bad || spanEnd > nextAt;
                if (check == Check::unchecked) candidate.unchecked.push_back(members[k].name);
            }
            layout.dropLast();
            if (context_.cancel.isCancelled()) return std::nullopt;
            if (work_ > kZIPReassemblyWorkBytes) return damaged(low, before.name);
            if (bad) continue;
            if (candidate.unchecked.empty()) {
                good = std::move(candidate);
                break;
            }
            open.push_back(std::move(candidate));
        }
        // Unchecked members pin the seam down only when no other boundary is left for it.
        if (!good && open.size() == 1) good = std::move(open.front());
        if (!good) {
            // Boundaries left open by members that could not be checked: those are named.
            if (!open.empty()) result.unchecked = open.front().unchecked;
            return damaged(low, before.name);
        }
        layout.add({good->at, next});
        result.unchecked.insert(result.unchecked.end(), good->unchecked.begin(), good->unchecked.end());
        shift = next;
        pieceFrom = good->at;
        if (directory) break;
        last = i;
    }
    if (archive.directorySeam) {
        if (layout.pieces() >= kZIPReassemblyMaxPieces) return std::nullopt;
        layout.add(*archive.directorySeam);
    }

    result.pieces = layout.extents();
    if (result.pieces.size() < 2) return std::nullopt;
    for (const Extent& piece : result.pieces)
        if (context_.owned.overlaps(piece.offset, piece.offset + piece.length)) return std::nullopt;
    result.ext = kindOf(layout, members);
    return result;
}

std::optional<ZIPPieces> Search::run() {
    BlockReader& reader = context_.reader;
    const std::int64_t to = std::min(reader.size(), start_ + kZIPReassemblySearch);
    std::optional<ZIPPieces> damaged;
    int tried = 0;
    for (std::int64_t from = start_ + kLocalHeaderSize; from < to && tried < kZIPReassemblyEndRecords;) {
        if (context_.cancel.isCancelled()) return std::nullopt;
        const auto hit = signatures_.find(reader, from, to);
        if (!hit) break;
        from = *hit + 1;
        if (context_.owned.holds(*hit)) continue;
        const auto end = endRecordAt(*hit);
        if (!end) continue;
        ++tried;
        const auto archive = archiveOf(*end);
        if (!archive) continue;
        for (const ClusterGrid& grid : context_.gridsAt(*hit)) {
            auto found = solve(*archive, grid);
            if (!found) continue;
            if (found->outcome == ZIPPieces::Outcome::rebuilt) return found;
            if (!damaged) damaged = std::move(found);
        }
        if (work_ > kZIPReassemblyWorkBytes) break;
    }
    return damaged;
}

std::optional<ZIPPieces> findPieces(const ReassemblyContext& context, std::int64_t start,
                                    EndRecordSignatures& signatures) {
    if (start < 0 || start >= context.reader.size()) return std::nullopt;
    return Search(context, start, signatures).run();
}

bool zipFamily(const CarvedFile& file) {
    static constexpr std::string_view kinds[] = {"zip", "docx", "xlsx", "pptx", "odt", "ods", "odp", "epub"};
    return std::find(std::begin(kinds), std::end(kinds), file.ext) != std::end(kinds);
}

std::int64_t totalLength(const std::vector<Extent>& pieces) {
    std::int64_t total = 0;
    for (const Extent& piece : pieces) total += piece.length;
    return total;
}

// `detail` without the remark `remark`, the separators around it kept right.
std::string withoutRemark(const std::string& detail, const std::string& remark) {
    std::string kept;
    std::string_view rest = detail;
    while (true) {
        const auto at = rest.find(kDetailSeparator);
        const std::string_view piece = rest.substr(0, at);
        if (piece != remark) appendRemark(kept, piece);
        if (at == std::string_view::npos) return kept;
        rest.remove_prefix(at + kDetailSeparator.size());
    }
}

// What a file whose seam could not be pinned down says.
std::string damageRemark(const ZIPPieces& found) {
    const std::string at = found.brokenAt.empty() ? t("la directory centrale", "the central directory")
                                                  : found.brokenAt;
    std::string remark = t("in pezzi: il seguito da " + at + " non si ricompone dal contenuto",
                           "in pieces: its rest from " + at + " cannot be put back by content");
    if (!found.unchecked.empty()) {
        std::string names;
        for (const std::string& name : found.unchecked) names += (names.empty() ? "" : ", ") + name;
        remark += t(" (non verificabile: " + names + ")", " (could not be checked: " + names + ")");
    }
    return remark;
}

bool inside(const Extent& inner, const Extent& outer) {
    return inner.offset >= outer.offset && inner.offset + inner.length <= outer.offset + outer.length;
}

bool named(const CarvedFile& file) { return file.nameSource == CarvedFile::NameSource::directory; }

bool insideAny(const Extent& inner, const std::vector<Extent>& pieces) {
    return std::any_of(pieces.begin(), pieces.end(), [&](const Extent& p) { return inside(inner, p); });
}

bool overlapsAny(const Extent& range, const std::vector<Extent>& pieces) {
    return std::any_of(pieces.begin(), pieces.end(), [&](const Extent& p) {
        return range.offset < p.offset + p.length && p.offset < range.offset + range.length;
    });
}

}  // namespace

std::optional<ZIPPieces> findZIPPieces(const ReassemblyContext& context, std::int64_t start) {
    EndRecordSignatures signatures;
    return findPieces(context, start, signatures);
}

int reassembleZIPs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& rejected) {
    OwnedRanges& owned = context.owned;
    std::vector<std::int64_t> starts;
    for (const RejectedStart& r : rejected)
        if (r.kind == CarverKind::zip) starts.push_back(r.offset);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

    EndRecordSignatures signatures;
    int rebuilt = 0;
    for (const std::int64_t start : starts) {
        if (context.cancel.isCancelled()) break;
        // A file its directory entry gave at the start, in one piece (the FAT's chain gone): its name,
        // size and date are kept, its bytes are looked at again.
        std::optional<std::size_t> own;
        for (std::size_t i = 0; i < files.size() && !own; ++i)
            if (files[i].offset == start && !files[i].extents && files[i].size > 0 &&
                files[i].nameSource == CarvedFile::NameSource::directory)
                own = i;
        if (own) owned.removeFile(files[*own]);
        if (owned.holds(start)) {
            if (own) owned.addFile(files[*own]);
            continue;
        }
        // An archive found from one of its own local headers in the last piece ends where this one does:
        // its bytes are this archive's if the search takes them.
        std::vector<std::size_t> tails;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const CarvedFile& f = files[i];
            if (zipFamily(f) && !f.extents && !named(f) && f.offset > start &&
                f.offset - start < kZIPReassemblySearch) {
                owned.removeFile(f);
                tails.push_back(i);
            }
        }
        auto found = findPieces(context, start, signatures);
        // The directory entry states the archive's size: pieces of another size are not its.
        const auto fitsTheEntry = [&](const std::optional<ZIPPieces>& pieces) {
            return pieces && !pieces->pieces.empty() &&
                   (!own || pieces->outcome != ZIPPieces::Outcome::rebuilt ||
                    totalLength(pieces->pieces) == files[*own].size);
        };
        if (!fitsTheEntry(found)) found.reset();
        // Files the scan found inside the archive's own bytes (a picture stored in it whose start fell on a
        // sector, completed by its own reassembly) hold clusters the archive needs: the search is run again
        // without them, and they are taken into the archive when each lies inside its pieces.
        std::vector<std::size_t> embedded;
        if ((!found || found->outcome == ZIPPieces::Outcome::damaged) && !context.cancel.isCancelled()) {
            std::vector<std::size_t> inner;
            for (std::size_t i = 0; i < files.size(); ++i) {
                const std::vector<Extent> pieces = files[i].pieces();
                const bool near = std::all_of(pieces.begin(), pieces.end(), [&](const Extent& p) {
                    return p.length > 0 && p.offset > start && p.offset + p.length <= start + kZIPReassemblySearch;
                });
                // A file a directory entry names is its own, wherever it lies.
                if (i == own || !near || named(files[i]) || std::find(tails.begin(), tails.end(), i) != tails.end())
                    continue;
                owned.removeFile(files[i]);
                inner.push_back(i);
            }
            if (!inner.empty()) {
                auto again = findPieces(context, start, signatures);
                if (fitsTheEntry(again) && again->outcome == ZIPPieces::Outcome::rebuilt) {
                    std::vector<std::size_t> holding;
                    bool fits = true;
                    for (const std::size_t i : inner) {
                        const std::vector<Extent> pieces = files[i].pieces();
                        const bool overlapping = std::any_of(pieces.begin(), pieces.end(), [&](const Extent& p) {
                            return overlapsAny(p, again->pieces);
                        });
                        if (!overlapping) continue;
                        fits = fits && std::all_of(pieces.begin(), pieces.end(),
                                                   [&](const Extent& p) { return insideAny(p, again->pieces); });
                        holding.push_back(i);
                    }
                    if (fits) {
                        found = std::move(again);
                        embedded = std::move(holding);
                    }
                }
                for (const std::size_t i : inner)
                    if (std::find(embedded.begin(), embedded.end(), i) == embedded.end()) owned.addFile(files[i]);
            }
        }
        std::vector<std::size_t> taken;
        for (const std::size_t i : tails) {
            const Extent carved{files[i].offset, files[i].size};
            const bool ours = found && inside(carved, found->pieces.back()) &&
                              carved.offset + carved.length ==
                                  found->pieces.back().offset + found->pieces.back().length;
            if (ours) {
                taken.push_back(i);
                continue;
            }
            owned.addFile(files[i]);
            // Another file's bytes are never given to this one.
            if (found && std::any_of(found->pieces.begin(), found->pieces.end(), [&](const Extent& p) {
                    return p.offset < carved.offset + carved.length && carved.offset < p.offset + p.length;
                }))
                found.reset();
        }
        if (!found) {
            for (const std::size_t i : taken) owned.addFile(files[i]);
            for (const std::size_t i : embedded) owned.addFile(files[i]);
            if (own) {
                // Its records do not lead from its first local header to its end, and no pieces do either.
                appendRemark(files[*own].detail, t("il contenuto non si ricompone: da controllare",
                                                   "its content does not hold together: check it"));
                owned.addFile(files[*own]);
            }
            continue;
        }

        std::string detail = own ? withoutRemark(files[*own].detail, mayBeFragmentedRemark()) : "";
        if (!own && found->ext == "zip")
            detail = counted(static_cast<std::int64_t>(found->members), "elemento", "elementi", "item", "items");
        const std::string damage = damageRemark(*found);
        if (own && found->outcome == ZIPPieces::Outcome::damaged) {
            // The entry's bytes stay as they are, said to be no whole archive.
            for (const std::size_t i : taken) owned.addFile(files[i]);
            appendRemark(files[*own].detail, damage);
            owned.addFile(files[*own]);
            continue;
        }
        CarvedFile file = own ? files[*own] : fileOfKind(start, 0, found->ext, "");
        if (found->outcome == ZIPPieces::Outcome::rebuilt) {
            if (!found->unchecked.empty()) {
                std::string names;
                for (const std::string& name : found->unchecked) names += (names.empty() ? "" : ", ") + name;
                appendRemark(detail, t("non verificabile: " + names, "could not be checked: " + names));
            }
            giveReassembledPieces(file, found->pieces, detail);
            ++rebuilt;
        } else {
            file.size = totalLength(found->pieces);
            file.truncated = true;
            file.detail = detail;
            appendRemark(file.detail, damage);
            if (found->pieces.size() > 1) file.extents = found->pieces;
        }
        for (const Extent& piece : file.pieces()) owned.add(piece);
        // The carves of the last piece alone give their place to the whole archive.
        if (own) {
            files[*own] = std::move(file);
        } else if (taken.empty()) {
            files.push_back(std::move(file));
        } else {
            files[taken.front()] = std::move(file);
            taken.erase(taken.begin());
        }
        // What the archive took in is no file of its own any more.
        taken.insert(taken.end(), embedded.begin(), embedded.end());
        std::sort(taken.rbegin(), taken.rend());
        for (const std::size_t i : taken) files.erase(files.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return rebuilt;
}

}  // namespace tessora
