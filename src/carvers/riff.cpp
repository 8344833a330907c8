#include "carvers/riff.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "carvers/limits.h"
#include "core/bytes.h"
#include "core/file_kinds.h"
#include "core/l10n.h"

namespace tessora::Carvers {
namespace {

constexpr std::int64_t kRIFFHeaderSize = 12;
// A riffSize this small cannot even hold the form type and one chunk: the device never wrote the
// final size back (it is usually still 0).
constexpr std::uint32_t kLargestUnfinalizedSize = 11;
// A writer that cannot seek back (ffmpeg writing to a pipe) leaves the largest value as a placeholder.
constexpr std::uint32_t kStreamingSize = 0xFFFF'FFFF;
// OpenDML extension parts are about 1 GiB each, so even a multi-terabyte recording has a few thousand;
// a longer chain is made of crafted or stale headers and ends here.
constexpr int kMaxAVIXParts = 65'536;
// The chunk walk of an AVI whose sizes were never finalised goes no further than the scan lets an
// open-ended file grow; each chunk takes at least 8 bytes, so the count bounds a walk over tiny chunks.
constexpr std::int64_t kOpenChainLimit = 8 * GiB;
constexpr std::int64_t kMaxOpenChainChunks = 10'000'000;
// The main AVI header lies in the first sector: RIFF header, LIST hdrl, avih and its fields.
constexpr std::int64_t kAVIHeaderRead = kSectorSize;
constexpr std::size_t kAVIHeaderMinimum = 72;
// Offsets, from the file start, of the avih fields used.
constexpr std::size_t kMicrosecondsPerFrameAt = 32;
constexpr std::size_t kTotalFramesAt = 48;
constexpr std::size_t kWidthAt = 64;
constexpr std::size_t kHeightAt = 68;
constexpr std::uint32_t kLargestDimension = 19'999;
// The RIFF header, the first chunk's header and the bitstream header that holds the canvas size.
constexpr std::int64_t kWebPHeaderRead = 30;
constexpr std::uint32_t kVP8XMinimumSize = 10;
// The walk of a part's chunks, which checks its declared size, goes over at most this many chunks (an
// animated WebP has one a frame); a longer chain is taken as its size says.
constexpr std::int64_t kMaxCheckedChunks = 1'000'000;
// Offsets in the body of a WAV "fmt " chunk: format tag, channels, sample rate, average byte rate.
constexpr std::size_t kSampleRateAt = 4;
constexpr std::size_t kByteRateAt = 8;
// A chunk header and the fields read from the start of its body.
constexpr std::int64_t kWAVChunkRead = 8 + kByteRateAt + 4;
constexpr int kMaxWAVChunksBeforeData = 64;

enum class Form { avi, wav, webp };

bool isPrintable(ByteSpan bytes, std::size_t pos) { return asciiTag(bytes, pos).has_value(); }

/// A chunk header: identifier and size, then the form or list type when the bytes go on that far.
struct ChunkHeader {
    std::uint32_t id = 0;
    std::uint32_t size = 0;  ///< bytes after the size field, without the pad byte of an odd size
    std::optional<std::uint32_t> type;
};

/// The chunk header at the start of `bytes`; none when they hold fewer than its first 8 bytes.
std::optional<ChunkHeader> chunkHeader(ByteSpan bytes) {
    ByteCursor cursor(bytes);
    const auto id = cursor.le32();
    const auto size = cursor.le32();
    if (!id || !size) return std::nullopt;
    return ChunkHeader{*id, *size, cursor.le32()};
}

std::string formatted(const char* pattern, double value) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, value);
    return text;
}

/// A chunk identifier as writers make them: letters, digits, spaces and underscores ("fmt ", "LIST",
/// "idx1", "_PMX").
bool isChunkID(ByteSpan id) {
    return std::all_of(id.begin(), id.begin() + 4, [](std::uint8_t c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
    });
}

/// Whether the chunk carries the form's own data: the samples of a WAV, the frames of an AVI, the
/// picture of a WebP.
bool carriesTheData(Form form, const ChunkHeader& chunk) {
    switch (form) {
        case Form::wav: return chunk.id == fourCC("data");
        case Form::avi: return chunk.id == fourCC("LIST") && chunk.type == fourCC("movi");
        case Form::webp: return chunk.id == fourCC("VP8 ") || chunk.id == fourCC("VP8L") || chunk.id == fourCC("ANMF");
    }
    return false;
}

/// Where the chunks of the RIFF part at `offset` end when its declared `span` claims more: after the chunk
/// that carries the form's data, the walk meets bytes that are no chunk (another file, free space) before
/// the declared end, which a damaged size field put past the part. None when the chunks fill the declared
/// size (a last pad byte aside), one runs past it or past the media's end, or the data never came.
std::optional<std::int64_t> endOfChunks(BlockReader& reader, std::int64_t offset, std::int64_t span, Form form) {
    const std::int64_t end = offset + span;
    std::int64_t at = offset + kRIFFHeaderSize;
    bool sawData = false;
    for (std::int64_t count = 0; count < kMaxCheckedChunks && at + 8 <= end; ++count) {
        const auto view = reader.view(at, kRIFFHeaderSize);
        const auto header = chunkHeader(view);
        if (!header) return std::nullopt;  // the media ends here: the part is truncated, not oversized
        if (!isChunkID(view) || header->id == fourCC("RIFF")) return sawData ? std::optional(at) : std::nullopt;
        const std::int64_t chunkEnd = at + 8 + header->size;
        if (chunkEnd > end) return std::nullopt;
        sawData = sawData || carriesTheData(form, *header);
        at = chunkEnd + (header->size & 1);
    }
    return std::nullopt;
}

/// Follows the "RIFF"/"AVIX" parts that continue a large AVI after its first part; the new span.
std::int64_t spanWithExtensions(BlockReader& reader, std::int64_t offset, std::int64_t span, std::uint32_t riffSize) {
    std::int64_t next = offset + span + (riffSize & 1);
    for (int part = 0; part < kMaxAVIXParts; ++part) {
        const auto header = chunkHeader(reader.read(next, kRIFFHeaderSize));
        if (!header || !header->type) break;
        if (header->id != fourCC("RIFF") || *header->type != fourCC("AVIX")) break;
        span = (next - offset) + header->size + 8;
        next = offset + span + (span & 1);
    }
    return span;
}

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool isLower(std::uint8_t c) { return c >= 'a' && c <= 'z'; }

/// A chunk of the frame data: a stream chunk ("00dc", "01wb": stream number, then the kind) or an
/// OpenDML index chunk ("ix00").
bool isMoviChunk(ByteSpan id) {
    return (isDigit(id[0]) && isDigit(id[1]) && isLower(id[2]) && isLower(id[3])) ||
           (id[0] == 'i' && id[1] == 'x' && isDigit(id[2]) && isDigit(id[3]));
}

/// How many bytes from `offset` surely belong to an AVI whose sizes were never written back: the
/// chunks are followed from the header on (entering "movi" and "rec " lists and AVIX parts, whose
/// sizes are placeholders), and everything before the last chunk with a sound header is the AVI's.
/// That last chunk is left to the scan: its end may lie inside a file written over the recording.
std::int64_t unfinalizedAVIPrefix(BlockReader& reader, std::int64_t offset) {
    const std::int64_t end = std::min(reader.size(), offset + kOpenChainLimit);
    std::int64_t at = offset + kRIFFHeaderSize;
    std::int64_t lastChunk = offset;
    for (std::int64_t count = 0; count < kMaxOpenChainChunks; ++count) {
        const auto view = reader.view(at, kRIFFHeaderSize);
        const auto header = chunkHeader(view);
        if (!header) break;
        const std::uint32_t id = header->id;
        const std::int64_t size = header->size;
        std::int64_t next = at + 8 + size + (size & 1);
        if (id == fourCC("LIST")) {
            if (!header->type) break;
            if (header->type == fourCC("movi") || header->type == fourCC("rec ")) next = at + kRIFFHeaderSize;
        } else if (id == fourCC("RIFF")) {
            if (header->type != fourCC("AVIX")) break;
            next = at + kRIFFHeaderSize;
        } else if (id != fourCC("JUNK") && id != fourCC("idx1") && !isMoviChunk(view)) {
            break;
        }
        lastChunk = at;
        if (next > end) break;
        at = next;
    }
    return lastChunk - offset;
}

/// Dimensions and frame rate from the main AVI header; for a finalised file also the duration and the
/// frame count it declares (an unfinalised header still holds the placeholders of the recording's start).
void describeAVI(BlockReader& reader, std::int64_t offset, bool finalized, CarvedFile& file) {
    const auto head = reader.read(offset, kAVIHeaderRead);
    if (head.size() < kAVIHeaderMinimum) return;
    if (readLE32(head, 12) != fourCC("LIST") || readLE32(head, 20) != fourCC("hdrl") ||
        readLE32(head, 24) != fourCC("avih"))
        return;
    const std::uint32_t microseconds = readLE32(head, kMicrosecondsPerFrameAt);
    const std::uint32_t frames = readLE32(head, kTotalFramesAt);
    const std::uint32_t width = readLE32(head, kWidthAt);
    const std::uint32_t height = readLE32(head, kHeightAt);

    if (width >= 1 && width <= kLargestDimension && height >= 1 && height <= kLargestDimension)
        appendRemark(file.detail, dimensionsText(width, height));
    if (microseconds != 0) {
        appendRemark(file.detail, formatted("%.0f fps", 1'000'000.0 / microseconds));
        const double seconds = static_cast<double>(std::uint64_t(microseconds) * frames) / 1'000'000.0;
        if (finalized && seconds >= 1) appendRemark(file.detail, formatted("%.0f s", seconds));
    }
    if (finalized) file.declaredFrames = frames;
}

/// The canvas size a WebP's first chunk gives: "VP8 " (lossy key frame: start code 9D 01 2A, then
/// 14-bit width and height), "VP8L" (lossless: signature 2F, then 14-bit width - 1 and height - 1) or
/// "VP8X" (extended: 24-bit canvas width - 1 and height - 1).
void describeWebP(BlockReader& reader, std::int64_t offset, CarvedFile& file) {
    const auto head = reader.read(offset, kWebPHeaderRead);
    if (static_cast<std::int64_t>(head.size()) < kWebPHeaderRead) return;
    const std::uint32_t chunk = readLE32(head, 12);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    if (chunk == fourCC("VP8 ")) {
        if ((head[20] & 0x01) != 0 || head[23] != 0x9D || head[24] != 0x01 || head[25] != 0x2A) return;
        width = readLE16(head, 26) & 0x3FFF;
        height = readLE16(head, 28) & 0x3FFF;
    } else if (chunk == fourCC("VP8L")) {
        const std::uint32_t bits = readLE32(head, 21);
        if (head[20] != 0x2F || (bits >> 29) != 0) return;  // signature and version 0
        width = (bits & 0x3FFF) + 1;
        height = ((bits >> 14) & 0x3FFF) + 1;
    } else if (chunk == fourCC("VP8X")) {
        if (readLE32(head, 16) < kVP8XMinimumSize) return;
        width = (readLE32(head, 24) & 0xFF'FFFF) + 1;
        height = (readLE32(head, 26) >> 8) + 1;
    }
    if (width >= 1 && height >= 1) appendRemark(file.detail, dimensionsText(width, height));
}

/// Seconds rounded half away from zero, for a count of `units` at `perSecond`.
std::int64_t roundedSeconds(std::int64_t units, std::int64_t perSecond) {
    return (2 * units + perSecond) / (2 * perSecond);
}

/// The playing time of a WAV, from the chunks before its audio ("fmt ", and often "fact", LIST INFO,
/// "bext"): the sample count of the "fact" chunk over the sample rate where there is one (compressed
/// audio, whose byte rate is only a nominal or zero value), else the bytes of the "data" chunk over the
/// byte rate.
void describeWAV(BlockReader& reader, std::int64_t offset, std::int64_t span, CarvedFile& file) {
    const std::int64_t end = offset + span;
    std::int64_t at = offset + kRIFFHeaderSize;
    std::int64_t sampleRate = 0;
    std::int64_t byteRate = 0;
    std::int64_t samples = 0;
    for (int count = 0; count < kMaxWAVChunksBeforeData && rangeInside(at, 8, end); ++count) {
        const auto chunkBytes = reader.read(at, kWAVChunkRead);
        ByteCursor chunk(chunkBytes);
        const auto id = chunk.le32();
        const auto chunkSize = chunk.le32();
        if (!chunkSize) return;
        const std::int64_t size = *chunkSize;
        // The start of the chunk's body as far as it was read: fields past the chunk's size are not its own.
        ByteCursor body = *chunk.sub(std::min<std::size_t>(*chunkSize, chunk.remaining()));
        if (*id == fourCC("fmt ")) {
            const auto rate = body.skip(kSampleRateAt) ? body.le32() : std::nullopt;
            const auto bytesPerSecond = body.le32();
            if (rate && bytesPerSecond) {
                sampleRate = *rate;
                byteRate = *bytesPerSecond;
            }
        } else if (*id == fourCC("fact")) {
            if (const auto sampleCount = body.le32()) samples = *sampleCount;
        } else if (*id == fourCC("data")) {
            // A data size past the RIFF size is not believed beyond the file's end.
            const std::int64_t bytes = std::min(size, end - (at + 8));
            std::int64_t seconds = 0;
            if (samples > 0 && sampleRate > 0)
                seconds = roundedSeconds(samples, sampleRate);
            else if (byteRate > 0)
                seconds = roundedSeconds(bytes, byteRate);
            if (seconds > 0) appendRemark(file.detail, durationText(seconds));
            return;
        }
        at += 8 + size + (size & 1);
    }
}

}  // namespace

std::optional<CarvedFile> riff(BlockReader& reader, std::int64_t offset) {
    const auto bytes = reader.read(offset, kRIFFHeaderSize);
    const auto header = chunkHeader(bytes);
    if (!header || !header->type) return std::nullopt;
    if (header->id != fourCC("RIFF") || !isPrintable(bytes, 8)) return std::nullopt;

    CarvedFile file;
    file.offset = offset;
    Form form;
    const std::uint32_t formType = *header->type;
    if (formType == fourCC("AVI ")) {
        form = Form::avi;
        setFileKind(file, "avi");
    } else if (formType == fourCC("WAVE")) {
        form = Form::wav;
        setFileKind(file, "wav");
    } else if (formType == fourCC("WEBP")) {
        form = Form::webp;
        setFileKind(file, "webp");
    } else {
        return std::nullopt;
    }

    const std::uint32_t riffSize = header->size;
    if (riffSize <= kLargestUnfinalizedSize || riffSize == kStreamingSize) {
        // The end is unknown: the scan ends the file where the next one begins.
        file.size = 0;
        file.sizeEstimated = true;
        if (form == Form::avi) {
            // A recording's frames may start at sector boundaries, where they would pass for photos
            // that end it: the scan resumes after the frames that certainly belong to it.
            file.knownPrefix = unfinalizedAVIPrefix(reader, offset);
            describeAVI(reader, offset, false, file);
        } else if (form == Form::webp) {
            describeWebP(reader, offset, file);
        }
        appendRemark(file.detail,
                     t("dimensione stimata (file non finalizzato)", "estimated size (file not finalized)"));
        return file;
    }

    std::int64_t span = std::int64_t(riffSize) + 8;
    // A declared size that runs past the part's last chunk (one flipped bit, say) would hide every file
    // behind it: the part ends where its chunks do.
    std::uint32_t partSize = riffSize;
    if (const auto chunksEnd = endOfChunks(reader, offset, span, form)) {
        span = *chunksEnd - offset;
        partSize = static_cast<std::uint32_t>(span - 8);
    }
    if (form == Form::avi) span = spanWithExtensions(reader, offset, span, partSize);

    if (!rangeInside(offset, span, reader.size())) {
        file.truncated = true;
        file.size = reader.size() - offset;
    } else {
        file.size = span;
    }

    switch (form) {
        case Form::avi: describeAVI(reader, offset, true, file); break;
        case Form::wav: describeWAV(reader, offset, span, file); break;
        case Form::webp: describeWebP(reader, offset, file); break;
    }
    if (file.truncated) appendRemark(file.detail, t("troncato", "truncated"));
    return file;
}

}  // namespace tessora::Carvers

namespace tessora {
namespace {

constexpr int kChunkHeaderSize = 12;

bool isDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

/// A video stream chunk: two stream digits, then "db" (uncompressed) or "dc" (compressed).
bool isVideoChunk(const std::uint8_t* id) {
    return isDigit(id[0]) && isDigit(id[1]) && id[2] == 'd' && (id[3] == 'b' || id[3] == 'c');
}

}  // namespace

void AVIFrameCounter::feed(const std::uint8_t* buffer, std::int64_t length, std::int64_t at) {
    if (finished_ || buffer == nullptr || length <= 0 || at < 0) return;
    // Each pass either returns or moves `next_` forward by at least 8 bytes, so the loop ends.
    while (next_ < at + length) {
        const std::int64_t p = next_ + carryLength_ - at;
        // A gap or an overlap between buffers: the chain cannot be followed any further.
        if (p < 0 || (carryLength_ > 0 && p != 0)) {
            finished_ = true;
            return;
        }
        const std::int64_t need = kChunkHeaderSize - carryLength_;
        const std::int64_t remaining = length - p;
        if (remaining < need) {
            std::memcpy(carry_ + carryLength_, buffer + p, static_cast<std::size_t>(remaining));
            carryLength_ += static_cast<int>(remaining);
            return;
        }
        std::uint8_t header[kChunkHeaderSize];
        const int carried = carryLength_;
        const std::int64_t headerAt = next_;
        std::memcpy(header, carry_, static_cast<std::size_t>(carried));
        std::memcpy(header + carried, buffer + p, static_cast<std::size_t>(need));
        carryLength_ = 0;

        const ByteSpan chunk(header, kChunkHeaderSize);
        if (!asciiTag(chunk, 0)) {
            finished_ = true;
            return;
        }
        const std::uint32_t id = readLE32(chunk, 0);
        const std::int64_t size = readLE32(chunk, 4);
        const std::int64_t skipWhole = size + (size & 1) + 8;
        if (id == fourCC("RIFF")) {
            next_ += kChunkHeaderSize;  // into the RIFF part, the first one or an AVIX extension
        } else if (id == fourCC("LIST")) {
            const std::uint32_t type = readLE32(chunk, 8);
            next_ += (type == fourCC("movi") || type == fourCC("rec ")) ? kChunkHeaderSize : skipWhole;
        } else if (id == fourCC("idx1")) {
            finished_ = true;  // the legacy index follows the frame data
            return;
        } else {
            if (isVideoChunk(header) && size != 0) ++frames_;
            next_ += skipWhole;
        }
        // A chunk of fewer than 4 bytes is shorter than the header just read, so the next header may
        // begin among the carried bytes of the previous buffer: those become the carry again.
        const std::int64_t inHeader = next_ - headerAt;
        if (inHeader < carried) {
            carryLength_ = static_cast<int>(carried - inHeader);
            std::memmove(carry_, header + inHeader, static_cast<std::size_t>(carryLength_));
        }
    }
}

std::string aviFrameVerdict(std::int64_t frames, std::int64_t declaredFrames) {
    if (frames == 0) return t("nessun fotogramma leggibile: da controllare", "no readable frames: check it");
    if (declaredFrames > 0 && 2 * frames < declaredFrames)
        return t("solo ", "only ") +
               counted(frames, "fotogramma in sequenza", "fotogrammi in sequenza", "consecutive frame",
                       "consecutive frames") +
               t(": registrazione breve o dati danneggiati", ": short recording or damaged data");
    return counted(frames, "fotogramma verificato", "fotogrammi verificati", "frame verified", "frames verified");
}

}  // namespace tessora
