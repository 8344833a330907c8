#include "engine/pdf_reassembly.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "carvers/jpeg_entropy.h"
#include "core/bytes.h"
#include "core/l10n.h"

namespace tessora {
namespace {

// ISO 32000-1 7.5.4: a classic cross-reference entry is 20 bytes, "oooooooooo ggggg n" and a two-byte end.
constexpr std::size_t kXrefEntryBytes = 20;
// Digits of a number read from the document's text: more are no offset or count it holds.
constexpr int kMaxDigits = 18;
// The last "startxref" lies this close to the carve's end (the end-of-file marker follows it).
constexpr std::size_t kStartXrefReach = 1024;
// Fields of a cross-reference stream's entries are at most this wide (/W).
constexpr std::int64_t kMaxFieldWidth = 8;
// PNG predictors of a cross-reference stream (/Predictor 10..15): one filter byte before each row.
constexpr std::int64_t kPNGPredictors = 10;
// Random bytes after a seam may still decode as a photo's data for a while: the seam is looked for this
// many clusters before where decoding stops.
constexpr std::int64_t kPhotoStopClusters = 3;

using Bytes = std::span<const std::uint8_t>;

// Keywords of the document's structure (ISO 32000-1 7.3.8, 7.3.10, 7.5.4, 7.5.5).
constexpr std::string_view kObj = "obj";
constexpr std::string_view kEndObj = "endobj";
constexpr std::string_view kStream = "stream";
constexpr std::string_view kEndStream = "endstream";
constexpr std::string_view kXref = "xref";
constexpr std::string_view kTrailer = "trailer";
constexpr std::string_view kStartXref = "startxref";

bool isSpace(std::uint8_t c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool isDelimiter(std::uint8_t c) { return std::strchr("()<>[]{}/%", c) != nullptr && c != 0; }
bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
// Bytes writers put between the tokens of a dictionary or an array: printable ASCII and line ends, never NUL.
bool isText(std::uint8_t c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || (c >= 0x20 && c <= 0x7E); }

bool matchAt(Bytes data, std::size_t pos, std::string_view word) {
    return pos <= data.size() && word.size() <= data.size() - pos &&
           std::memcmp(data.data() + pos, word.data(), word.size()) == 0;
}

// Where `word` first occurs in `data` from `from` on.
std::optional<std::size_t> findFrom(Bytes data, std::size_t from, std::string_view word) {
    if (from > data.size()) return std::nullopt;
    const auto* found =
        static_cast<const std::uint8_t*>(::memmem(data.data() + from, data.size() - from, word.data(), word.size()));
    if (!found) return std::nullopt;
    return static_cast<std::size_t>(found - data.data());
}

// Steps over the line end after "stream": CR LF or LF (a lone CR from careless writers too).
bool skipStreamLineEnd(Bytes data, std::size_t& pos) {
    if (matchAt(data, pos, "\r\n"))
        pos += 2;
    else if (matchAt(data, pos, "\n") || matchAt(data, pos, "\r"))
        pos += 1;
    else
        return false;
    return true;
}

// A keyword at `pos` that ends at a space, a delimiter or the end.
bool keywordAt(Bytes data, std::size_t pos, std::string_view word) {
    if (!matchAt(data, pos, word)) return false;
    const std::size_t end = pos + word.size();
    return end == data.size() || isSpace(data[end]) || isDelimiter(data[end]);
}

void skipSpaces(Bytes data, std::size_t& pos) {
    while (pos < data.size() && isSpace(data[pos])) ++pos;
}

// Spaces and comments ("%" to the line's end, the end-of-file marker among them).
void skipSpacesAndComments(Bytes data, std::size_t& pos) {
    for (;;) {
        skipSpaces(data, pos);
        if (pos >= data.size() || data[pos] != '%') return;
        while (pos < data.size() && data[pos] != '\r' && data[pos] != '\n') ++pos;
    }
}

std::optional<std::int64_t> number(Bytes data, std::size_t& pos) {
    std::size_t i = pos;
    std::int64_t value = 0;
    while (i < data.size() && isDigit(data[i]) && i - pos < kMaxDigits) value = value * 10 + (data[i++] - '0');
    if (i == pos || (i < data.size() && isDigit(data[i]))) return std::nullopt;
    pos = i;
    return value;
}

struct ObjectHeader {
    std::int64_t number = 0;
    std::int64_t generation = 0;
    std::size_t end = 0;  ///< just after "obj"
};

// "<number> <generation> obj" at `pos`.
std::optional<ObjectHeader> objectHeader(Bytes data, std::size_t pos) {
    ObjectHeader header;
    const auto objectNumber = number(data, pos);
    if (!objectNumber || pos >= data.size() || !isSpace(data[pos])) return std::nullopt;
    skipSpaces(data, pos);
    const auto generation = number(data, pos);
    if (!generation || pos >= data.size() || !isSpace(data[pos])) return std::nullopt;
    skipSpaces(data, pos);
    if (!keywordAt(data, pos, kObj)) return std::nullopt;
    header.number = *objectNumber;
    header.generation = *generation;
    header.end = pos + kObj.size();
    return header;
}

// Steps over a literal string "( ... )" at `pos`, with nested parentheses and backslash escapes; any bytes
// may stand in it.
bool skipLiteralString(Bytes data, std::size_t& pos) {
    int depth = 0;
    for (; pos < data.size(); ++pos) {
        const std::uint8_t c = data[pos];
        if (c == '\\') {
            ++pos;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')' && --depth == 0) {
            ++pos;
            return true;
        }
    }
    return false;
}

// The text of an object from `pos` up to the keyword that ends it ("stream" or "endobj"), which must only
// hold what writers put there; `end` is where the keyword begins. Comments and literal strings are stepped
// over whole.
std::optional<std::string_view> objectText(Bytes data, std::size_t pos, std::size_t& end) {
    const std::size_t from = pos;
    while (pos < data.size()) {
        const std::uint8_t c = data[pos];
        if (c == '(') {
            if (!skipLiteralString(data, pos)) return std::nullopt;
            continue;
        }
        if (c == '%') {
            skipSpacesAndComments(data, pos);
            continue;
        }
        if (!isText(c)) return std::nullopt;
        const bool wordStart = pos == from || isSpace(data[pos - 1]) || isDelimiter(data[pos - 1]);
        if (wordStart && (keywordAt(data, pos, kStream) || keywordAt(data, pos, kEndObj))) {
            end = pos;
            return std::string_view(reinterpret_cast<const char*>(data.data() + from), pos - from);
        }
        ++pos;
    }
    return std::nullopt;
}

// The text after `key` in a dictionary's text (a key followed by a space or a delimiter).
std::optional<std::string_view> afterKey(std::string_view text, std::string_view key) {
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        const std::size_t end = at + key.size();
        if (end < text.size() && (isSpace(text[end]) || isDelimiter(text[end]))) return text.substr(end);
    }
    return std::nullopt;
}

Bytes bytesOf(std::string_view text) { return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}; }

// A direct integer value of `key`; none for an indirect reference "N G R".
std::optional<std::int64_t> integerOf(std::string_view text, std::string_view key) {
    const auto value = afterKey(text, key);
    if (!value) return std::nullopt;
    const Bytes bytes = bytesOf(*value);
    std::size_t pos = 0;
    skipSpaces(bytes, pos);
    const auto first = number(bytes, pos);
    if (!first) return std::nullopt;
    std::size_t after = pos;
    skipSpaces(bytes, after);
    if (number(bytes, after)) {
        skipSpaces(bytes, after);
        if (keywordAt(bytes, after, "R")) return std::nullopt;
    }
    return first;
}

// The object number of an indirect reference "N G R" as the value of `key`.
std::optional<std::int64_t> referenceOf(std::string_view text, std::string_view key) {
    const auto value = afterKey(text, key);
    if (!value) return std::nullopt;
    const Bytes bytes = bytesOf(*value);
    std::size_t pos = 0;
    skipSpaces(bytes, pos);
    const auto objectNumber = number(bytes, pos);
    skipSpaces(bytes, pos);
    if (!objectNumber || !number(bytes, pos)) return std::nullopt;
    skipSpaces(bytes, pos);
    if (!keywordAt(bytes, pos, "R")) return std::nullopt;
    return objectNumber;
}

// The integers of an array value of `key` ("/W [1 2 1]").
std::optional<std::vector<std::int64_t>> integersOf(std::string_view text, std::string_view key) {
    const auto value = afterKey(text, key);
    if (!value) return std::nullopt;
    const Bytes bytes = bytesOf(*value);
    std::size_t pos = 0;
    skipSpaces(bytes, pos);
    if (pos >= bytes.size() || bytes[pos] != '[') return std::nullopt;
    ++pos;
    std::vector<std::int64_t> values;
    for (;;) {
        skipSpaces(bytes, pos);
        if (pos < bytes.size() && bytes[pos] == ']') return values;
        const auto value = number(bytes, pos);
        if (!value || values.size() >= kPDFMaxOffsets) return std::nullopt;
        values.push_back(*value);
    }
}

// The filter names of a stream dictionary's /Filter, a name or an array of names.
std::vector<std::string> filtersOf(std::string_view text) {
    std::vector<std::string> names;
    const auto value = afterKey(text, "/Filter");
    if (!value) return names;
    std::size_t pos = 0;
    while (pos < value->size() && isSpace(static_cast<std::uint8_t>((*value)[pos]))) ++pos;
    const bool array = pos < value->size() && (*value)[pos] == '[';
    if (array) ++pos;
    for (;;) {
        while (pos < value->size() && isSpace(static_cast<std::uint8_t>((*value)[pos]))) ++pos;
        if (pos >= value->size() || (*value)[pos] != '/') return names;
        const std::size_t from = ++pos;
        while (pos < value->size() && !isSpace(static_cast<std::uint8_t>((*value)[pos])) &&
               !isDelimiter(static_cast<std::uint8_t>((*value)[pos])))
            ++pos;
        names.emplace_back(value->substr(from, pos - from));
        if (!array) return names;
    }
}

// One offset a cross-reference section states, relative to the document's start.
struct Claim {
    enum class Kind { object, table, anyObject };
    std::int64_t stated = 0;
    Kind kind = Kind::object;
    std::int64_t number = 0;
    std::int64_t generation = 0;
};

// Whether what `claim` states begins at `pos` of `data`.
bool claimHolds(const Claim& claim, Bytes data, std::int64_t pos) {
    if (pos < 0 || pos >= static_cast<std::int64_t>(data.size())) return false;
    const auto at = static_cast<std::size_t>(pos);
    if (claim.kind == Claim::Kind::table) return keywordAt(data, at, kXref);
    const auto header = objectHeader(data, at);
    if (!header) return false;
    return claim.kind == Claim::Kind::anyObject ||
           (header->number == claim.number && header->generation == claim.generation);
}

// Undoes a PNG predictor over rows of `columns` bytes, each led by its filter type (RFC 2083, 6).
std::optional<std::vector<std::uint8_t>> unpredict(const std::vector<std::uint8_t>& data, std::int64_t columns) {
    if (columns <= 0 || columns > static_cast<std::int64_t>(data.size())) return std::nullopt;
    const auto width = static_cast<std::size_t>(columns);
    if (data.size() % (width + 1) != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(data.size() / (width + 1) * width);
    std::vector<std::uint8_t> previous(width, 0);
    std::vector<std::uint8_t> row(width);
    for (std::size_t at = 0; at < data.size(); at += width + 1) {
        const std::uint8_t type = data[at];
        for (std::size_t i = 0; i < width; ++i) {
            const int raw = data[at + 1 + i];
            // With one byte a pixel, the byte to the left is one back.
            const int left = i > 0 ? row[i - 1] : 0;
            const int up = previous[i];
            const int upLeft = i > 0 ? previous[i - 1] : 0;
            int value = raw;
            switch (type) {
                case 0: break;
                case 1: value = raw + left; break;
                case 2: value = raw + up; break;
                case 3: value = raw + (left + up) / 2; break;
                case 4: {
                    const int p = left + up - upLeft;
                    const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - upLeft);
                    value = raw + ((pa <= pb && pa <= pc) ? left : (pb <= pc ? up : upLeft));
                    break;
                }
                default: return std::nullopt;
            }
            row[i] = static_cast<std::uint8_t>(value);
        }
        out.insert(out.end(), row.begin(), row.end());
        previous = row;
    }
    return out;
}

struct Section {
    std::vector<Claim> claims;
    std::optional<std::int64_t> previous;    ///< /Prev: the section before
    std::optional<std::int64_t> xrefStream;  ///< /XRefStm of a hybrid file
};

// The stream data of the object whose dictionary text is `dictionary` and whose "stream" keyword lies at
// `keyword`, for a /Length stated directly.
std::optional<Bytes> directStreamData(Bytes data, std::string_view dictionary, std::size_t keyword) {
    const auto length = integerOf(dictionary, "/Length");
    if (!length) return std::nullopt;
    std::size_t pos = keyword + kStream.size();
    if (!skipStreamLineEnd(data, pos)) return std::nullopt;
    if (!rangeInside(data, pos, static_cast<std::size_t>(*length))) return std::nullopt;
    return data.subspan(pos, static_cast<std::size_t>(*length));
}

// A classic section: "xref", subsections of 20-byte entries, "trailer" and its dictionary.
std::optional<Section> tableSection(Bytes data, std::size_t pos, std::int64_t stated) {
    Section section;
    section.claims.push_back({stated, Claim::Kind::table, 0, 0});
    pos += kXref.size();
    for (;;) {
        skipSpaces(data, pos);
        if (keywordAt(data, pos, kTrailer)) break;
        const auto first = number(data, pos);
        while (pos < data.size() && data[pos] == ' ') ++pos;
        const auto count = number(data, pos);
        if (!first || !count || section.claims.size() + *count > kPDFMaxOffsets) return std::nullopt;
        while (pos < data.size() && data[pos] == ' ') ++pos;
        if (matchAt(data, pos, "\r\n"))
            pos += 2;
        else if (matchAt(data, pos, "\n") || matchAt(data, pos, "\r"))
            pos += 1;
        else
            return std::nullopt;
        // Some writers end entries with a single line-end byte: 19 bytes each, read as readers do.
        const std::size_t width = rangeInside(data, pos, kXrefEntryBytes) && isSpace(data[pos + 18]) &&
                                          isDigit(data[pos + 19])
                                      ? kXrefEntryBytes - 1
                                      : kXrefEntryBytes;
        for (std::int64_t i = 0; i < *count; ++i, pos += width) {
            if (!rangeInside(data, pos, width)) return std::nullopt;
            std::size_t at = pos;
            const auto offset = number(data, at);
            if (!offset || at != pos + 10 || data[at] != ' ') return std::nullopt;
            ++at;
            const auto generation = number(data, at);
            if (!generation || at != pos + 16 || data[at] != ' ') return std::nullopt;
            const std::uint8_t use = data[pos + 17];
            if (use != 'n' && use != 'f') return std::nullopt;
            if (!isSpace(data[pos + 18]) || (width == kXrefEntryBytes && !isSpace(data[pos + 19]))) return std::nullopt;
            if (use == 'n' && *offset > 0)
                section.claims.push_back({*offset, Claim::Kind::object, *first + i, *generation});
        }
    }
    pos += kTrailer.size();
    skipSpaces(data, pos);
    // The trailer dictionary ends where "startxref" begins.
    const auto end = findFrom(data, pos, kStartXref);
    if (!end || !matchAt(data, pos, "<<")) return std::nullopt;
    const std::string_view trailer(reinterpret_cast<const char*>(data.data() + pos), *end - pos);
    section.previous = integerOf(trailer, "/Prev");
    section.xrefStream = integerOf(trailer, "/XRefStm");
    return section;
}

// A cross-reference stream (ISO 32000-1 7.5.8): "N G obj", its dictionary, its entries decompressed.
std::optional<Section> streamSection(Bytes data, std::size_t pos, std::int64_t stated, const Inflater& inflate) {
    const auto header = objectHeader(data, pos);
    if (!header) return std::nullopt;
    std::size_t keyword = 0;
    const auto dictionary = objectText(data, header->end, keyword);
    if (!dictionary || !keywordAt(data, keyword, kStream) || !afterKey(*dictionary, "/XRef")) return std::nullopt;
    const auto stored = directStreamData(data, *dictionary, keyword);
    if (!stored) return std::nullopt;
    std::vector<std::uint8_t> entries(stored->begin(), stored->end());
    const std::vector<std::string> filters = filtersOf(*dictionary);
    if (filters.size() > 1 || (filters.size() == 1 && filters[0] != "FlateDecode")) return std::nullopt;
    if (filters.size() == 1) {
        if (!inflate) return std::nullopt;
        auto inflated = inflate(*stored, true, kPDFInflateLimit);
        if (!inflated) return std::nullopt;
        entries = std::move(*inflated);
    }
    const auto widths = integersOf(*dictionary, "/W");
    const auto size = integerOf(*dictionary, "/Size");
    if (!widths || widths->size() != 3 || !size) return std::nullopt;
    std::int64_t rowBytes = 0;
    for (const std::int64_t width : *widths) {
        if (width > kMaxFieldWidth) return std::nullopt;
        rowBytes += width;
    }
    if (rowBytes == 0) return std::nullopt;
    if (const auto predictor = integerOf(*dictionary, "/Predictor"); predictor && *predictor >= kPNGPredictors) {
        const std::int64_t columns = integerOf(*dictionary, "/Columns").value_or(1);
        auto plain = unpredict(entries, columns);
        if (!plain) return std::nullopt;
        entries = std::move(*plain);
    }
    std::vector<std::int64_t> index = integersOf(*dictionary, "/Index").value_or(std::vector<std::int64_t>{0, *size});
    if (index.size() % 2 != 0) return std::nullopt;

    Section section;
    section.claims.push_back({stated, Claim::Kind::anyObject, 0, 0});
    std::size_t row = 0;
    const auto field = [&](std::size_t at, std::int64_t width) {
        std::int64_t value = 0;
        for (std::int64_t i = 0; i < width; ++i) value = (value << 8) | entries[at + static_cast<std::size_t>(i)];
        return value;
    };
    for (std::size_t i = 0; i < index.size(); i += 2) {
        for (std::int64_t n = 0; n < index[i + 1]; ++n, ++row) {
            const std::size_t at = row * static_cast<std::size_t>(rowBytes);
            if (!rangeInside(entries, at, static_cast<std::size_t>(rowBytes)) ||
                section.claims.size() >= kPDFMaxOffsets)
                return std::nullopt;
            const std::int64_t type = (*widths)[0] == 0 ? 1 : field(at, (*widths)[0]);
            const std::int64_t second = field(at + static_cast<std::size_t>((*widths)[0]), (*widths)[1]);
            const std::int64_t third = field(at + static_cast<std::size_t>((*widths)[0] + (*widths)[1]), (*widths)[2]);
            if (type == 1 && second > 0) section.claims.push_back({second, Claim::Kind::object, index[i] + n, third});
        }
    }
    section.previous = integerOf(*dictionary, "/Prev");
    return section;
}

struct Located {
    Section section;
    std::int64_t shift = 0;
};

// The section stated at `stated`, found where it lies `shift` bytes on, for shifts from `from` to `to`
// in steps of `cluster`.
std::optional<Located> locateSection(Bytes carve, std::int64_t stated, std::int64_t from, std::int64_t to,
                                     std::int64_t cluster, const Inflater& inflate) {
    const auto size = static_cast<std::int64_t>(carve.size());
    for (std::int64_t shift = from; shift <= to && stated + shift < size; shift += cluster) {
        const auto at = static_cast<std::size_t>(stated + shift);
        std::optional<Section> section;
        if (keywordAt(carve, at, kXref))
            section = tableSection(carve, at, stated);
        else if (objectHeader(carve, at))
            section = streamSection(carve, at, stated, inflate);
        if (section) return Located{std::move(*section), shift};
    }
    return std::nullopt;
}

// What a region of the document is checked with: the lengths of streams stated by reference, the
// decompression of a stream cut by a seam, and the work done.
struct RegionCheck {
    std::function<std::optional<std::int64_t>(std::int64_t objectNumber)> lengthOf;
    const Inflater& inflate;
    std::int64_t& work;
};

// Whether the data of a stream that a seam cuts decodes across it: FlateDecode through the inflater (taken
// as decoding when there is none), DCTDecode by walking the photo's Huffman data.
bool streamDecodes(std::string_view dictionary, Bytes data, const RegionCheck& check) {
    const std::vector<std::string> filters = filtersOf(dictionary);
    if (filters.size() != 1) return true;
    if (filters[0] == "FlateDecode") {
        if (!check.inflate) return true;
        const auto inflated = check.inflate(data, true, kPDFInflateLimit);
        if (inflated) check.work += static_cast<std::int64_t>(inflated->size());
        return inflated.has_value();
    }
    if (filters[0] == "DCTDecode")
        return Carvers::validateJPEGEntropy(data).kind == Carvers::JPEGEntropyVerdict::Kind::complete;
    return true;
}

// Whether `region`, bytes of the document between two stated offsets, reads as what a writer puts there:
// objects, cross-reference tables, trailers, "startxref", comments. A stream holding `seam` (an offset in
// the region; negative for none) must decode across it.
bool regionHolds(Bytes region, std::int64_t seam, const RegionCheck& check) {
    check.work += static_cast<std::int64_t>(region.size());
    std::size_t pos = 0;
    for (;;) {
        skipSpacesAndComments(region, pos);
        if (pos >= region.size()) return true;
        if (keywordAt(region, pos, kXref)) {
            const auto trailer = findFrom(region, pos, kTrailer);
            if (!tableSection(region, pos, 0) || !trailer) return false;
            pos = *trailer;
            continue;
        }
        if (keywordAt(region, pos, kTrailer)) {
            // The trailer's dictionary runs to "startxref".
            pos += kTrailer.size();
            const auto stop = findFrom(region, pos, kStartXref);
            if (!stop) return false;
            for (; pos < *stop; ++pos)
                if (!isText(region[pos])) return false;
            continue;
        }
        if (keywordAt(region, pos, kStartXref)) {
            pos += kStartXref.size();
            skipSpaces(region, pos);
            if (!number(region, pos)) return false;
            continue;
        }
        const auto header = objectHeader(region, pos);
        if (!header) return false;
        std::size_t keyword = 0;
        const auto text = objectText(region, header->end, keyword);
        if (!text) return false;
        pos = keyword;
        if (keywordAt(region, pos, kStream)) {
            std::optional<std::int64_t> length = integerOf(*text, "/Length");
            if (!length) {
                const auto reference = referenceOf(*text, "/Length");
                if (reference && check.lengthOf) length = check.lengthOf(*reference);
            }
            pos += kStream.size();
            if (!skipStreamLineEnd(region, pos)) return false;
            const std::size_t dataStart = pos;
            if (!length) {
                const auto found = findFrom(region, pos, kEndStream);
                if (!found) return false;
                length = static_cast<std::int64_t>(*found - pos);
            }
            if (*length < 0 || !rangeInside(region, dataStart, static_cast<std::size_t>(*length))) return false;
            pos = dataStart + static_cast<std::size_t>(*length);
            skipSpaces(region, pos);
            if (!keywordAt(region, pos, kEndStream)) {
                // A stated length that misses "endstream" (writers get it wrong): readers look for the keyword.
                const auto found = findFrom(region, dataStart, kEndStream);
                if (!found) return false;
                pos = *found;
                std::size_t end = pos;
                if (end > dataStart && region[end - 1] == '\n') --end;
                if (end > dataStart && region[end - 1] == '\r') --end;
                length = static_cast<std::int64_t>(end - dataStart);
            }
            const Bytes data = region.subspan(dataStart, static_cast<std::size_t>(*length));
            pos += kEndStream.size();
            if (seam >= static_cast<std::int64_t>(dataStart) && seam < static_cast<std::int64_t>(pos) &&
                !streamDecodes(*text, data, check))
                return false;
            skipSpaces(region, pos);
        }
        if (!keywordAt(region, pos, kEndObj)) return false;
        pos += kEndObj.size();
    }
}

// Where the data of a DCTDecode stream that opens `region` stops decoding, as an offset in the region; none
// when the region opens with no such stream or its data decodes whole.
std::optional<std::int64_t> photoStop(Bytes region) {
    const auto header = objectHeader(region, 0);
    if (!header) return std::nullopt;
    std::size_t keyword = 0;
    const auto text = objectText(region, header->end, keyword);
    if (!text || !keywordAt(region, keyword, kStream)) return std::nullopt;
    const std::vector<std::string> filters = filtersOf(*text);
    if (filters.size() != 1 || filters[0] != "DCTDecode") return std::nullopt;
    std::size_t pos = keyword + kStream.size();
    if (!skipStreamLineEnd(region, pos)) return std::nullopt;
    const auto verdict = Carvers::validateJPEGEntropy(region.subspan(pos));
    if (verdict.kind != Carvers::JPEGEntropyVerdict::Kind::broken &&
        verdict.kind != Carvers::JPEGEntropyVerdict::Kind::truncated)
        return std::nullopt;
    return static_cast<std::int64_t>(pos + verdict.offset);
}

// The document whose newest section, a classic table of one subsection at `stated` in place, a seam cuts:
// its entries have a fixed width, so the table's end, where "trailer" follows, is known, and the distance
// to where that keyword lies gives the gap. The seam is the one boundary inside the table at which the
// entries read through it and every object lies where they state. None when that does not hold.
std::optional<PDFPieces> splitTable(Bytes carve, std::int64_t stated, std::int64_t phase, std::int64_t cluster,
                                    const Inflater& inflate) {
    const auto at = static_cast<std::size_t>(stated);
    if (!keywordAt(carve, at, kXref)) return std::nullopt;
    std::size_t pos = at + kXref.size();
    skipSpaces(carve, pos);
    const auto first = number(carve, pos);
    while (pos < carve.size() && carve[pos] == ' ') ++pos;
    const auto count = number(carve, pos);
    while (pos < carve.size() && carve[pos] == ' ') ++pos;
    if (!first || !count || *count <= 0 || static_cast<std::size_t>(*count) > kPDFMaxOffsets ||
        !skipStreamLineEnd(carve, pos) || !rangeInside(carve, pos, kXrefEntryBytes))
        return std::nullopt;
    const std::size_t width = isSpace(carve[pos + 18]) && isDigit(carve[pos + 19]) ? kXrefEntryBytes - 1
                                                                                   : kXrefEntryBytes;
    const std::int64_t tableEnd = static_cast<std::int64_t>(pos + static_cast<std::size_t>(*count) * width);
    // The last "trailer" of the carve ends the table, further on by the gap.
    std::optional<std::size_t> trailer;
    for (auto found = findFrom(carve, at, kTrailer); found; found = findFrom(carve, *found + 1, kTrailer))
        trailer = found;
    if (!trailer) return std::nullopt;
    const std::int64_t gap = static_cast<std::int64_t>(*trailer) - tableEnd;
    if (gap <= 0 || gap % cluster != 0 || gap > kPDFReassemblyMaxGap) return std::nullopt;

    std::optional<PDFPieces> found;
    std::int64_t work = 0;
    const RegionCheck check{nullptr, inflate, work};
    for (std::int64_t boundary = static_cast<std::int64_t>(pos) + 1; boundary <= tableEnd; ++boundary) {
        if ((boundary + phase) % cluster != 0) continue;
        std::vector<std::uint8_t> tail(carve.begin() + stated, carve.begin() + boundary);
        tail.insert(tail.end(), carve.begin() + boundary + gap, carve.end());
        const auto section = tableSection(tail, 0, stated);
        if (!section || !regionHolds(tail, -1, check)) continue;
        // Every object it names lies where it says: the table is the last thing of the document.
        if (!std::all_of(section->claims.begin() + 1, section->claims.end(), [&](const Claim& claim) {
                return claim.stated < stated && claimHolds(claim, carve, claim.stated);
            }))
            continue;
        if (found) return std::nullopt;  // two boundaries read alike: not pinned
        PDFPieces pieces;
        pieces.verdict = PDFPieces::Verdict::rebuilt;
        pieces.pieces = {{0, boundary}, {boundary + gap, static_cast<std::int64_t>(carve.size()) - boundary - gap}};
        found = std::move(pieces);
    }
    return found;
}

}  // namespace

PDFPieces findPDFPieces(std::span<const std::uint8_t> carve, std::int64_t phase, std::int64_t cluster,
                        const Inflater& inflate) {
    PDFPieces result;
    const auto size = static_cast<std::int64_t>(carve.size());
    if (cluster <= 0 || size == 0) return result;
    phase = ((phase % cluster) + cluster) % cluster;

    // The last "startxref" names the newest section.
    const std::size_t tail = std::min(carve.size(), kStartXrefReach);
    std::optional<std::int64_t> newest;
    for (std::size_t at = carve.size() - tail; at + kStartXref.size() <= carve.size(); ++at) {
        if (!matchAt(carve, at, kStartXref)) continue;
        std::size_t pos = at + kStartXref.size();
        skipSpaces(carve, pos);
        if (const auto value = number(carve, pos)) newest = *value;
    }
    if (!newest) return result;

    // Every section of the incremental updates, newest first. An older one usually lies before, but not in a
    // linearized document, whose newest section (the first page's) opens it.
    std::vector<Claim> claims;
    std::optional<std::int64_t> stated = newest;
    std::vector<std::int64_t> seen;
    for (int count = 0; stated && count < kPDFMaxSections; ++count) {
        if (std::find(seen.begin(), seen.end(), *stated) != seen.end()) break;
        seen.push_back(*stated);
        const auto located = locateSection(carve, *stated, 0, size, cluster, inflate);
        if (located && claims.empty() && located->shift > 0 &&
            matchAt(carve, static_cast<std::size_t>(located->shift), "%PDF-")) {
            // The newest section lies where a document begins as far on as it is moved: it is that
            // document's, which the carve ran into. Its first objects may well match this one's.
            result.verdict = PDFPieces::Verdict::foreign;
            result.foreignAt = located->shift;
            return result;
        }
        if (!located) {
            // Without the newest section nothing is known on this grid; without an older one the document
            // still holds its newest offsets, which say where the break lies unless it lies in an older
            // revision.
            if (claims.empty()) {
                if (auto split = splitTable(carve, *stated, phase, cluster, inflate)) return *split;
                result.verdict = PDFPieces::Verdict::unexplained;
                return result;
            }
            break;
        }
        claims.insert(claims.end(), located->section.claims.begin(), located->section.claims.end());
        if (located->section.xrefStream) {
            if (const auto hybrid = locateSection(carve, *located->section.xrefStream, 0, size, cluster, inflate))
                claims.insert(claims.end(), hybrid->section.claims.begin(), hybrid->section.claims.end());
        }
        stated = located->section.previous;
    }
    std::stable_sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.stated < b.stated; });
    claims.erase(
        std::unique(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) { return a.stated == b.stated; }),
        claims.end());
    if (claims.empty()) return result;

    // Each offset is found where it is stated or further on by whole clusters, never closer than the one
    // before it: the pieces lie on the media in the document's order.
    std::vector<std::int64_t> shifts;
    shifts.reserve(claims.size());
    std::int64_t shift = 0;
    for (const Claim& claim : claims) {
        bool found = false;
        for (std::int64_t s = shift; s - shift <= kPDFReassemblyMaxGap && claim.stated + s < size; s += cluster) {
            if (claimHolds(claim, carve, claim.stated + s)) {
                shift = s;
                found = true;
                break;
            }
        }
        if (!found) {
            // Past foreign bytes the rest lies off this grid, or is gone.
            result.verdict = shift > 0 ? PDFPieces::Verdict::unpinned : PDFPieces::Verdict::unexplained;
            return result;
        }
        shifts.push_back(shift);
    }
    if (shifts.front() > 0) {
        // Nothing of this document is where its sections say: they are another document's, further on.
        if (matchAt(carve, static_cast<std::size_t>(shifts.front()), "%PDF-")) {
            result.verdict = PDFPieces::Verdict::foreign;
            result.foreignAt = shifts.front();
        } else {
            result.verdict = PDFPieces::Verdict::unpinned;
        }
        return result;
    }

    // Every object where it is stated: the document is whole, however loosely it was written.
    if (shifts.back() == 0) {
        result.verdict = PDFPieces::Verdict::whole;
        result.pieces.push_back({0, size});
        return result;
    }

    std::map<std::int64_t, std::size_t> byNumber;
    for (std::size_t i = 0; i < claims.size(); ++i)
        if (claims[i].kind == Claim::Kind::object) byNumber.emplace(claims[i].number, i);
    std::int64_t work = 0;
    const RegionCheck check{[&](std::int64_t objectNumber) -> std::optional<std::int64_t> {
                                const auto it = byNumber.find(objectNumber);
                                if (it == byNumber.end()) return std::nullopt;
                                auto pos = static_cast<std::size_t>(claims[it->second].stated + shifts[it->second]);
                                const auto header = objectHeader(carve, pos);
                                if (!header) return std::nullopt;
                                pos = header->end;
                                skipSpaces(carve, pos);
                                return number(carve, pos);
                            },
                            inflate, work};

    // The document after the newest offset (its section, trailer and end) must hold together.
    const std::int64_t lastAt = claims.back().stated + shifts.back();
    if (!regionHolds(carve.subspan(static_cast<std::size_t>(lastAt)), -1, check)) {
        result.verdict = PDFPieces::Verdict::unpinned;
        return result;
    }

    // One seam wherever the shift grows: on a boundary after the last offset in place and at or before the
    // first one moved, the only one at which the bytes between them read as the document.
    std::int64_t pieceStart = 0;
    for (std::size_t i = 0; i + 1 < claims.size(); ++i) {
        const std::int64_t before = shifts[i];
        const std::int64_t after = shifts[i + 1];
        if (after == before) {
            // Bytes in place must read as the document too: foreign bytes written over part of it do not.
            const auto from = static_cast<std::size_t>(claims[i].stated + before);
            const auto to = static_cast<std::size_t>(claims[i + 1].stated + before);
            if (!regionHolds(carve.subspan(from, to - from), -1, check)) {
                result.verdict = PDFPieces::Verdict::unpinned;
                return result;
            }
            continue;
        }
        const std::int64_t from = claims[i].stated;
        const std::int64_t to = claims[i + 1].stated;
        std::optional<std::int64_t> seam;
        int passing = 0;
        // The first boundary (in the carve) after the header of the object in place.
        const std::int64_t first = from + before + 1;
        std::int64_t boundary = first + ((cluster - (first + phase) % cluster) % cluster);
        std::int64_t last = to + before;
        // A photo's data read in place stops decoding just past the seam: only the boundaries a few clusters
        // before that point are tried, not every boundary of a large picture.
        if (const auto stop = photoStop(
                carve.subspan(static_cast<std::size_t>(from + before), static_cast<std::size_t>(to - from)))) {
            const std::int64_t at = from + before + *stop;
            const std::int64_t near = at - ((at + phase) % cluster);
            boundary = std::max(boundary, near - kPhotoStopClusters * cluster);
            // The walker may name the byte just before the seam, where the code it failed on began.
            last = std::min(last, near + cluster);
        }
        for (; boundary <= last; boundary += cluster) {
            if (work > kPDFSeamWorkBytes) {
                result.verdict = PDFPieces::Verdict::unpinned;
                return result;
            }
            const std::int64_t cut = boundary - before;  // the seam's offset in the document
            std::vector<std::uint8_t> region(carve.begin() + from + before, carve.begin() + boundary);
            region.insert(region.end(), carve.begin() + cut + after, carve.begin() + to + after);
            if (regionHolds(region, cut - from, check)) {
                seam = cut;
                ++passing;
            }
        }
        if (passing != 1) {
            result.verdict = PDFPieces::Verdict::unpinned;
            return result;
        }
        result.pieces.push_back({pieceStart, *seam + before - pieceStart});
        pieceStart = *seam + after;
    }
    result.pieces.push_back({pieceStart, size - pieceStart});
    result.verdict = result.pieces.size() == 1 ? PDFPieces::Verdict::whole : PDFPieces::Verdict::rebuilt;
    return result;
}

int reassemblePDFs(const ReassemblyContext& context, std::vector<CarvedFile>& files,
                   const std::vector<RejectedStart>& /*rejected*/) {
    BlockReader& reader = context.reader;
    OwnedRanges& owned = context.owned;
    int rebuilt = 0;
    const std::size_t count = files.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (context.cancel.isCancelled()) break;
        CarvedFile& file = files[i];
        if (file.ext != "pdf" || file.extents || file.truncated || file.size <= 0 || file.size > kPDFReassemblyMaxBytes)
            continue;
        const std::vector<std::uint8_t> carve = reader.read(file.offset, file.size);
        if (static_cast<std::int64_t>(carve.size()) != file.size) continue;

        // The carve's own bytes past a break are no more its than any other's.
        owned.removeFile(file);
        std::optional<std::vector<Extent>> pieces;
        bool unpinned = false;
        std::optional<std::int64_t> foreignAt;
        for (const ClusterGrid& grid : context.gridsAt(file.offset)) {
            if (context.cancel.isCancelled()) break;
            const std::int64_t phase = file.offset - grid.origin;
            const PDFPieces found = findPDFPieces(carve, phase, grid.size, context.inflate);
            if (found.verdict == PDFPieces::Verdict::whole || found.verdict == PDFPieces::Verdict::unknown) break;
            if (found.verdict == PDFPieces::Verdict::foreign) {
                foreignAt = found.foreignAt;
                break;
            }
            if (found.verdict == PDFPieces::Verdict::unexplained) continue;
            if (found.verdict == PDFPieces::Verdict::unpinned) {
                unpinned = true;
                continue;
            }
            std::vector<Extent> absolute;
            bool free = true;
            for (std::size_t p = 0; p < found.pieces.size(); ++p) {
                const Extent piece{file.offset + found.pieces[p].offset, found.pieces[p].length};
                if (p > 0 && (owned.overlaps(piece.offset, piece.offset + piece.length) ||
                              piece.offset + piece.length > grid.to))
                    free = false;
                absolute.push_back(piece);
            }
            if (!free) {
                unpinned = true;
                continue;
            }
            pieces = std::move(absolute);
            break;
        }
        if (pieces) {
            const std::string detail = file.detail;
            giveReassembledPieces(file, *pieces, detail);
            for (const Extent& piece : *pieces) owned.add(piece);
            ++rebuilt;
            continue;
        }
        if (foreignAt) {
            // The carve ran on into a document of its own: this one ends somewhere before it.
            const std::int64_t from = file.offset + *foreignAt;
            const std::int64_t to = file.offset + file.size;
            file.size = *foreignAt;
            file.truncated = true;
            appendRemark(file.detail, t("fine mancante", "its end is missing"));
            owned.addFile(file);
            if (context.rescan) context.rescan(from, to, files);
            continue;
        }
        owned.addFile(file);
        if (unpinned)
            appendRemark(file.detail, t("contiene dati estranei tra i suoi pezzi: da verificare",
                                        "holds foreign bytes between its pieces: check it"));
    }
    return rebuilt;
}

}  // namespace tessora
