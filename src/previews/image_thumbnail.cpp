// Photo thumbnails: Qt's image readers for the common formats, libjpeg's buffered-image mode for large
// progressive JPEGs, libexif for the thumbnail a JPEG carries in its EXIF block, libheif for HEIF/AVIF and
// LibRaw for camera RAW files. Every picture's stated size is checked against the budgets of
// preview_maker.h before a decoder is given its bytes.

#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>

#include <cstdio>  // before jpeglib.h, which uses FILE
#include <jpeglib.h>

#include <QColorSpace>
#include <QImageReader>
#include <QIODevice>
#include <QTransform>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "previews/preview_maker.h"
#include "previews/stated_picture.h"

namespace tessora::PreviewMaker {
namespace {

constexpr std::array<std::string_view, 11> kRawExtensions = {"cr2", "cr3", "crw", "nef", "arw", "dng",
                                                             "pef", "srw", "orf", "rw2", "raf"};

/// Enough of a photo's start to hold a JPEG's EXIF block (one segment, at most 64 KiB) and more.
constexpr std::int64_t kPhotoHeadBytes = 128 * 1024;
/// Bytes handed to libjpeg per request.
constexpr std::int64_t kJPEGChunkBytes = 256 * 1024;
/// A HEIF file's EXIF block larger than this is not read.
constexpr std::size_t kHEIFExifBytes = 4 * MiB;
/// libheif refuses every image (tile, grid, thumbnail) wider or taller than this.
constexpr int kHEIFSide = 32768;

constexpr std::int64_t kDecoderBytes = std::int64_t{kDecoderMiB} * MiB;

bool isRaw(std::string_view ext) {
    return std::find(kRawExtensions.begin(), kRawExtensions.end(), ext) != kRawExtensions.end();
}

bool withinBudget(std::int64_t width, std::int64_t height) {
    return width > 0 && height > 0 && width <= kPhotoPixels / height;
}

bool withinBudget(const StatedPicture& picture) {
    return withinBudget(picture.width, picture.height) && picture.workingBytes <= kDecoderBytes;
}

// EXIF orientation values (TIFF 6.0 tag 274): where row 0 and column 0 of the stored picture belong.
enum Orientation { kTopLeft = 1, kTopRight, kBottomRight, kBottomLeft, kLeftTop, kRightTop, kRightBottom, kLeftBottom };

/// `size` shrunk to fit a maxPixels square, keeping its shape; never enlarged.
QSize fitted(QSize size, int maxPixels) {
    if (size.width() <= maxPixels && size.height() <= maxPixels) return size;
    return size.scaled(maxPixels, maxPixels, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

QImage scaledToFit(const QImage& image, int maxPixels) {
    const QSize size = fitted(image.size(), maxPixels);
    if (size == image.size()) return image;
    return image.scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

QImage oriented(const QImage& image, int orientation) {
    QTransform transform;
    switch (orientation) {
        case kTopRight: transform.scale(-1, 1); break;
        case kBottomRight: transform.rotate(180); break;
        case kBottomLeft: transform.scale(1, -1); break;
        case kLeftTop: transform = QTransform(0, 1, 1, 0, 0, 0); break;
        case kRightTop: transform.rotate(90); break;
        case kRightBottom: transform = QTransform(0, -1, -1, 0, 0, 0); break;
        case kLeftBottom: transform.rotate(270); break;
        default: return image;
    }
    return image.transformed(transform);
}

ReadAt readerOf(std::span<const std::uint8_t> bytes) {
    return [bytes](std::int64_t offset, std::int64_t count) {
        std::vector<std::uint8_t> out;
        if (offset < 0 || count < 1 || offset >= static_cast<std::int64_t>(bytes.size())) return out;
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(bytes.size()) - offset);
        out.assign(bytes.begin() + offset, bytes.begin() + offset + n);
        return out;
    };
}

/// The first `limit` bytes of a found file, read from the media a chunk at a time as they are asked for.
ReadAt readerOf(const FileBytes& bytes, std::int64_t limit) {
    struct Chunk {
        std::int64_t start = 0;
        std::vector<std::uint8_t> bytes;
    };
    auto chunk = std::make_shared<Chunk>();
    return [&bytes, limit, chunk](std::int64_t offset, std::int64_t count) {
        std::vector<std::uint8_t> out;
        if (offset < 0 || count < 1 || offset >= limit) return out;
        count = std::min(count, limit - offset);
        const std::int64_t have = static_cast<std::int64_t>(chunk->bytes.size());
        if (offset >= chunk->start && offset + count <= chunk->start + have) {
            const auto from = chunk->bytes.begin() + (offset - chunk->start);
            out.assign(from, from + count);
            return out;
        }
        if (count >= kVideoChunkBytes) return bytes.read(offset, count);
        chunk->start = offset;
        chunk->bytes = bytes.read(offset, std::min(kVideoChunkBytes, limit - offset));
        const auto n = std::min<std::int64_t>(count, static_cast<std::int64_t>(chunk->bytes.size()));
        out.assign(chunk->bytes.begin(), chunk->bytes.begin() + n);
        return out;
    };
}

/// Bytes as a random-access device for Qt's readers; reads fail once `stop` is requested, which ends
/// the decoding.
class PictureDevice final : public QIODevice {
public:
    PictureDevice(ReadAt read, std::int64_t size, const Stop& stop) : read_(std::move(read)), size_(size), stop_(stop) {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return size_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const std::int64_t position = pos();
        if (position >= size_ || maxSize <= 0) return 0;
        if (stop_.requested()) return -1;
        const std::vector<std::uint8_t> got = read_(position, std::min<std::int64_t>(maxSize, kVideoChunkBytes));
        if (got.empty()) return -1;
        std::memcpy(data, got.data(), got.size());
        return static_cast<qint64>(got.size());
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    ReadAt read_;
    const std::int64_t size_;
    const Stop& stop_;
};

const char* qtFormat(PictureFormat format) {
    switch (format) {
        case PictureFormat::jpeg: return "jpeg";
        case PictureFormat::png: return "png";
        case PictureFormat::gif: return "gif";
        case PictureFormat::bmp: return "bmp";
        case PictureFormat::webp: return "webp";
        case PictureFormat::tiff: return "tiff";
    }
    return "";
}

/// Decodes with the one Qt reader of the picture's format (no other format is tried), at the reduced
/// scale the reader can decode at (libjpeg's DCT scaling) and within Qt's allocation limit.
std::optional<QImage> decodeWithQt(const ReadAt& read, std::int64_t size, int maxPixels, bool applyOrientation,
                                   const Stop& stop) {
    const auto stated = statedPicture(read);
    if (!stated || !withinBudget(*stated)) return std::nullopt;
    PictureDevice device(read, size, stop);
    QImageReader reader(&device, qtFormat(stated->format));
    reader.setAutoDetectImageFormat(false);
    reader.setAllocationLimit(kDecoderMiB);
    reader.setAutoTransform(applyOrientation);
    const QSize statedSize = reader.size();
    if (!statedSize.isValid() || !withinBudget(statedSize.width(), statedSize.height())) return std::nullopt;
    reader.setScaledSize(fitted(statedSize, maxPixels));
    QImage image;
    if (!reader.read(&image) || image.isNull() || stop.requested()) return std::nullopt;
    return scaledToFit(image, maxPixels);
}

std::optional<QImage> decodeWithQt(std::span<const std::uint8_t> bytes, int maxPixels, bool applyOrientation,
                                   const Stop& stop) {
    if (bytes.empty()) return std::nullopt;
    return decodeWithQt(readerOf(bytes), static_cast<std::int64_t>(bytes.size()), maxPixels, applyOrientation, stop);
}

// --- Large progressive JPEGs ----------------------------------------------------------------------------
//
// A progressive JPEG sends its DCT coefficients in scans: first every block's DC coefficient, then bands of
// the others. libjpeg decodes every scan before it puts out a picture, however much it scales it down;
// its buffered-image mode puts one out from the scans read so far. A picture decoded at 1/8 scale needs
// each block's DC coefficient only, at 1/4 the first five in zigzag order, at 1/2 the first 25: the scans
// that hold them are read and the rest of the file is not.

/// The zigzag index (ITU T.81, figure A.6) up to which a picture decoded at 1/`denominator` needs
/// coefficients: those of the top-left (8 / denominator)² of each block.
int lastCoefficientFor(int denominator) {
    switch (denominator) {
        case 8: return 0;
        case 4: return 4;
        case 2: return 24;
        default: return 63;
    }
}

struct JPEGErrors {
    jpeg_error_mgr manager;  // first, so that libjpeg's pointer to it is one to this
    std::jmp_buf jump;
};

[[noreturn]] void jpegFailed(j_common_ptr info) { std::longjmp(reinterpret_cast<JPEGErrors*>(info->err)->jump, 1); }
void jpegMessage(j_common_ptr) {}
void jpegWarning(j_common_ptr, int) {}

/// A libjpeg source reading the file through a ReadAt; the end of the bytes, or a requested stop, reads
/// as an end-of-image marker, so that libjpeg finishes the scan it is in and stops.
struct JPEGSource {
    jpeg_source_mgr manager;  // first, so that libjpeg's pointer to it is one to this
    const ReadAt* read = nullptr;
    const Stop* stop = nullptr;
    std::int64_t position = 0;
    std::vector<std::uint8_t> chunk;
};

void jpegInit(j_decompress_ptr) {}
void jpegTerm(j_decompress_ptr) {}

boolean jpegFill(j_decompress_ptr info) {
    static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
    auto& source = *reinterpret_cast<JPEGSource*>(info->src);
    source.chunk.clear();
    if (!source.stop->requested()) {
        try {
            source.chunk = (*source.read)(source.position, kJPEGChunkBytes);
        } catch (const std::bad_alloc&) {
            source.chunk.clear();
        }
    }
    if (source.chunk.empty()) {
        source.manager.next_input_byte = kEnd;
        source.manager.bytes_in_buffer = 2;
        return TRUE;
    }
    source.position += static_cast<std::int64_t>(source.chunk.size());
    source.manager.next_input_byte = source.chunk.data();
    source.manager.bytes_in_buffer = source.chunk.size();
    return TRUE;
}

void jpegSkip(j_decompress_ptr info, long count) {
    auto& source = *reinterpret_cast<JPEGSource*>(info->src);
    if (count <= 0) return;
    const auto skip = static_cast<std::size_t>(count);
    if (skip <= source.manager.bytes_in_buffer) {
        source.manager.next_input_byte += skip;
        source.manager.bytes_in_buffer -= skip;
        return;
    }
    source.position += static_cast<std::int64_t>(skip - source.manager.bytes_in_buffer);
    source.manager.bytes_in_buffer = 0;
}

/// What the scans decode into: the picture's rows, of the size the scale gives, and its ICC profile.
struct JPEGOutput {
    std::uint8_t* rows = nullptr;
    qsizetype stride = 0;
    JDIMENSION width = 0, height = 0;
    int denominator = 8;
    bool grey = false;
    JOCTET* icc = nullptr;  // malloc'ed by libjpeg
    unsigned int iccBytes = 0;
};

/// Reads the scans that the scale needs and puts the picture out into `output`. Only C objects live
/// in this function, which libjpeg's errors leave by longjmp.
bool decodeScans(jpeg_decompress_struct& info, JPEGErrors& errors, JPEGSource& source, JPEGOutput& output,
                 const Stop& stop) {
    if (setjmp(errors.jump)) return false;
    jpeg_create_decompress(&info);
    info.src = &source.manager;
    jpeg_save_markers(&info, JPEG_APP0 + 2, 0xFFFF);  // ICC profile pieces
    if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !info.progressive_mode) return false;
    const bool grey = info.num_components == 1 && info.jpeg_color_space == JCS_GRAYSCALE;
    const bool colour = info.num_components == 3 && (info.jpeg_color_space == JCS_YCbCr || info.jpeg_color_space == JCS_RGB);
    if (grey != output.grey || !(grey || colour)) return false;  // CMYK and YCCK are left to Qt's reader
    info.out_color_space = grey ? JCS_GRAYSCALE : JCS_EXT_RGBX;
    info.scale_num = 1;
    info.scale_denom = static_cast<unsigned int>(output.denominator);
    info.buffered_image = TRUE;
    info.do_block_smoothing = FALSE;
    jpeg_calc_output_dimensions(&info);
    if (info.output_width != output.width || info.output_height != output.height) return false;
    jpeg_read_icc_profile(&info, &output.icc, &output.iccBytes);
    if (!jpeg_start_decompress(&info)) return false;

    const int last = lastCoefficientFor(output.denominator);
    auto complete = [&info, last] {
        for (int c = 0; c < info.num_components; ++c)
            for (int k = 0; k <= last; ++k)
                if (info.coef_bits[c][k] < 0) return false;
        return true;
    };
    for (;;) {
        if (stop.requested()) return false;
        const int status = jpeg_consume_input(&info);
        if (status == JPEG_SUSPENDED) return false;
        if (status == JPEG_REACHED_EOI || (status == JPEG_SCAN_COMPLETED && complete())) break;
    }
    if (!jpeg_start_output(&info, info.input_scan_number)) return false;
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = output.rows + static_cast<qsizetype>(info.output_scanline) * output.stride;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) return false;
    }
    jpeg_finish_output(&info);
    return true;
}

/// A large progressive JPEG decoded at 1/2, 1/4 or 1/8 scale from the scans that scale needs; none when
/// the picture is small enough for Qt's reader (or is CMYK, or breaks), which then decodes it.
std::optional<QImage> progressiveJPEG(const ReadAt& read, const StatedPicture& stated, int maxPixels,
                                      int orientation, const Stop& stop) {
    if (stated.format != PictureFormat::jpeg || !stated.progressive || !withinBudget(stated)) return std::nullopt;
    const QSize target = fitted(QSize(static_cast<int>(stated.width), static_cast<int>(stated.height)), maxPixels);
    auto scaled = [](std::int64_t length, int denominator) { return (length + denominator - 1) / denominator; };
    int denominator = 8;
    while (denominator > 1 &&
           (scaled(stated.width, denominator) < target.width() || scaled(stated.height, denominator) < target.height()))
        denominator /= 2;
    if (denominator == 1) return std::nullopt;

    JPEGOutput output;
    output.denominator = denominator;
    output.width = static_cast<JDIMENSION>(scaled(stated.width, denominator));
    output.height = static_cast<JDIMENSION>(scaled(stated.height, denominator));
    output.grey = stated.components == 1;
    QImage picture(static_cast<int>(output.width), static_cast<int>(output.height),
                   output.grey ? QImage::Format_Grayscale8 : QImage::Format_RGBX8888);
    if (picture.isNull()) return std::nullopt;
    output.rows = picture.bits();
    output.stride = picture.bytesPerLine();

    jpeg_decompress_struct info{};
    JPEGErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = &jpegFailed;
    errors.manager.output_message = &jpegMessage;
    errors.manager.emit_message = &jpegWarning;
    JPEGSource source{};
    source.manager.init_source = &jpegInit;
    source.manager.fill_input_buffer = &jpegFill;
    source.manager.skip_input_data = &jpegSkip;
    source.manager.resync_to_restart = &jpeg_resync_to_restart;
    source.manager.term_source = &jpegTerm;
    source.read = &read;
    source.stop = &stop;
    const bool decoded = decodeScans(info, errors, source, output, stop);
    jpeg_destroy_decompress(&info);
    if (output.icc != nullptr) {
        if (decoded)
            picture.setColorSpace(QColorSpace::fromIccProfile(
                QByteArray(reinterpret_cast<const char*>(output.icc), static_cast<qsizetype>(output.iccBytes))));
        std::free(output.icc);
    }
    if (!decoded) return std::nullopt;
    return oriented(scaledToFit(picture, maxPixels), orientation);
}

// --- EXIF ---------------------------------------------------------------------------------------------

using ExifPointer = std::unique_ptr<ExifData, decltype(&exif_data_unref)>;

ExifPointer exifOf(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<unsigned int>::max())
        return ExifPointer(nullptr, &exif_data_unref);
    return ExifPointer(exif_data_new_from_data(bytes.data(), static_cast<unsigned int>(bytes.size())),
                       &exif_data_unref);
}

int orientationOf(ExifData* exif) {
    if (exif == nullptr) return kTopLeft;
    ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
    if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->components < 1 || entry->size < 2)
        return kTopLeft;
    const int orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
    return orientation >= kTopLeft && orientation <= kLeftBottom ? orientation : kTopLeft;
}

bool looksLikeJPEG(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

/// The thumbnail in a JPEG's EXIF block, turned the way the photo is; none when there is none.
std::optional<QImage> exifThumbnail(std::span<const std::uint8_t> bytes, int maxPixels, const Stop& stop) {
    if (!looksLikeJPEG(bytes)) return std::nullopt;
    const ExifPointer exif = exifOf(bytes);
    if (!exif || exif->data == nullptr || exif->size == 0) return std::nullopt;
    const auto image = decodeWithQt({exif->data, exif->size}, maxPixels, false, stop);
    if (!image) return std::nullopt;
    return oriented(*image, orientationOf(exif.get()));
}

/// A JPEG photo: its EXIF thumbnail when long enough, else the picture (large progressive ones from
/// their first scans), else the short thumbnail.
std::optional<QImage> jpegThumbnail(const ReadAt& read, std::int64_t size, std::span<const std::uint8_t> head,
                                    int maxPixels, const Stop& stop) {
    const auto embedded = exifThumbnail(head, maxPixels, stop);
    if (embedded && std::max(embedded->width(), embedded->height()) >= kEmbeddedThumbnailPixels) return embedded;
    const auto stated = statedPicture(read);
    if (!stated || !withinBudget(*stated)) return std::nullopt;
    if (stated->progressive) {
        const ExifPointer exif = exifOf(head);
        if (auto image = progressiveJPEG(read, *stated, maxPixels, orientationOf(exif.get()), stop)) return image;
        if (stop.requested()) return std::nullopt;
    }
    if (auto full = decodeWithQt(read, size, maxPixels, true, stop)) return full;
    return embedded;
}

// --- HEIF ---------------------------------------------------------------------------------------------

bool looksLikeHEIF(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 4) != "ftyp")
        return false;
    const heif_filetype_result type =
        heif_check_filetype(bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 64)));
    return type == heif_filetype_yes_supported || type == heif_filetype_maybe;
}

using HEIFContext = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using HEIFHandle = std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)>;
using HEIFImage = std::unique_ptr<heif_image, decltype(&heif_image_release)>;
using HEIFOptions = std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)>;

bool withinBudget(const heif_image_handle* handle) {
    return withinBudget(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle)) &&
           withinBudget(heif_image_handle_get_ispe_width(handle), heif_image_handle_get_ispe_height(handle));
}

/// Decodes one HEIF image (libheif applies its rotation and mirroring) into a QImage of 8 bits a channel.
/// An image without alpha is taken as opaque, which Qt scales several times faster.
std::optional<QImage> decodeHEIF(const heif_image_handle* handle, int maxPixels) {
    if (!withinBudget(handle)) return std::nullopt;
    const HEIFOptions options(heif_decoding_options_alloc(), &heif_decoding_options_free);
    if (!options) return std::nullopt;
    options->convert_hdr_to_8bit = 1;
    heif_image* raw = nullptr;
    if (heif_decode_image(handle, &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get()).code !=
        heif_error_Ok)
        return std::nullopt;
    const HEIFImage image(raw, &heif_image_release);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (pixels == nullptr || width < 1 || height < 1 ||
        heif_image_get_bits_per_pixel(image.get(), heif_channel_interleaved) != 32)
        return std::nullopt;
    const bool alpha = heif_image_handle_has_alpha_channel(handle) != 0;
    const QImage view(pixels, width, height, stride, alpha ? QImage::Format_RGBA8888 : QImage::Format_RGBX8888);
    return scaledToFit(view, maxPixels).copy();
}

/// The EXIF orientation of a HEIF image: its "Exif" item starts with the offset of the TIFF header.
int heifOrientation(const heif_image_handle* handle) {
    heif_item_id id = 0;
    if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) != 1) return kTopLeft;
    const std::size_t size = heif_image_handle_get_metadata_size(handle, id);
    if (size < 4 + 8 || size > kHEIFExifBytes) return kTopLeft;
    std::vector<std::uint8_t> block(size);
    if (heif_image_handle_get_metadata(handle, id, block.data()).code != heif_error_Ok) return kTopLeft;
    const std::uint32_t offset = readBE32(block, 0);
    if (offset > size - 4 - 8) return kTopLeft;
    // libexif reads an EXIF block from its "Exif\0\0" header on.
    static constexpr std::uint8_t kHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    std::vector<std::uint8_t> exif(std::begin(kHeader), std::end(kHeader));
    exif.insert(exif.end(), block.begin() + 4 + offset, block.end());
    return orientationOf(exifOf(exif).get());
}

/// HEIF/AVIF: the stored thumbnail when it is at least as long as the window shows previews, else the
/// primary image; turned by the EXIF orientation when the file has no rotation or mirroring of its own.
std::optional<QImage> heifThumbnail(std::span<const std::uint8_t> bytes, int maxPixels) {
    // A grid or overlay is decoded onto a canvas of the size it states, which its ispe need not match.
    const auto derived = heifLargestDerivedImage(bytes);
    if (!derived || (derived->width > 0 && !withinBudget(derived->width, derived->height))) return std::nullopt;
    const HEIFContext context(heif_context_alloc(), &heif_context_free);
    if (!context) return std::nullopt;
    heif_context_set_maximum_image_size_limit(context.get(), kHEIFSide);
    if (heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    heif_image_handle* primaryRaw = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primaryRaw).code != heif_error_Ok) return std::nullopt;
    const HEIFHandle primary(primaryRaw, &heif_image_handle_release);
    const int orientation = heifTurnsItself(bytes) ? kTopLeft : heifOrientation(primary.get());

    // The longest thumbnail within the budget.
    std::optional<QImage> embedded;
    std::array<heif_item_id, 8> thumbnailIDs{};
    const int thumbnails = heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), thumbnailIDs.data(),
                                                                       static_cast<int>(thumbnailIDs.size()));
    HEIFHandle best(nullptr, &heif_image_handle_release);
    for (int i = 0; i < thumbnails; ++i) {
        heif_image_handle* thumbnailRaw = nullptr;
        if (heif_image_handle_get_thumbnail(primary.get(), thumbnailIDs[i], &thumbnailRaw).code != heif_error_Ok)
            continue;
        HEIFHandle thumbnail(thumbnailRaw, &heif_image_handle_release);
        auto longer = [](const heif_image_handle* h) {
            return std::max(heif_image_handle_get_width(h), heif_image_handle_get_height(h));
        };
        if (withinBudget(thumbnail.get()) && (!best || longer(thumbnail.get()) > longer(best.get())))
            best = std::move(thumbnail);
    }
    if (best) embedded = decodeHEIF(best.get(), maxPixels);
    if (embedded) embedded = oriented(*embedded, orientation);
    if (embedded && std::max(embedded->width(), embedded->height()) >= std::min(kShownPixels, maxPixels))
        return embedded;
    if (auto full = decodeHEIF(primary.get(), maxPixels)) return oriented(*full, orientation);
    return embedded;
}

// --- Camera RAW ---------------------------------------------------------------------------------------

/// LibRaw's flip code (0, 3, 5 or 6) as the matching EXIF orientation.
int orientationOfFlip(int flip) {
    switch (flip) {
        case 3: return kBottomRight;
        case 5: return kLeftBottom;
        case 6: return kRightTop;
        default: return kTopLeft;
    }
}

std::optional<QImage> imageOfLibRaw(const libraw_processed_image_t& processed, int maxPixels, const Stop& stop) {
    if (processed.type == LIBRAW_IMAGE_JPEG)
        return decodeWithQt({processed.data, processed.data_size}, maxPixels, false, stop);
    if (processed.type != LIBRAW_IMAGE_BITMAP || processed.bits != 8 || processed.colors != 3 || processed.width < 1 ||
        processed.height < 1 || std::uint64_t(processed.width) * processed.height * 3 > processed.data_size)
        return std::nullopt;
    const QImage view(processed.data, processed.width, processed.height, processed.width * 3, QImage::Format_RGB888);
    return scaledToFit(view, maxPixels).copy();
}

/// LibRaw's progress callback: non-zero stops the decoding.
int rawProgress(void* stop, LibRaw_progress, int, int) { return static_cast<const Stop*>(stop)->requested() ? 1 : 0; }

/// Camera RAW: the embedded preview when it is long enough, else the sensor data developed at half size.
std::optional<QImage> rawThumbnail(std::span<const std::uint8_t> bytes, int maxPixels, const Stop& stop) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
    raw->imgdata.params.max_raw_memory_mb = kDecoderMiB;
    raw->set_progress_handler(&rawProgress, const_cast<Stop*>(&stop));
    // LibRaw only reads the buffer, though its signature takes it mutable.
    if (raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size()) != LIBRAW_SUCCESS) return std::nullopt;
    const libraw_image_sizes_t& sizes = raw->imgdata.sizes;
    const int orientation = orientationOfFlip(sizes.flip);

    // A bitmap thumbnail is as large as its stated size; a JPEG one as its stated length, within the file.
    const libraw_thumbnail_t& thumbnail = raw->imgdata.thumbnail;
    const bool thumbnailFits = thumbnail.tlength <= bytes.size() &&
                               (thumbnail.twidth == 0 || thumbnail.theight == 0 ||
                                withinBudget(thumbnail.twidth, thumbnail.theight));
    std::optional<QImage> embedded;
    if (thumbnailFits && raw->unpack_thumb() == LIBRAW_SUCCESS) {
        int error = 0;
        if (libraw_processed_image_t* thumb = raw->dcraw_make_mem_thumb(&error)) {
            embedded = imageOfLibRaw(*thumb, maxPixels, stop);
            LibRaw::dcraw_clear_mem(thumb);
            if (embedded) embedded = oriented(*embedded, orientation);
        }
    }
    if (embedded && std::max(embedded->width(), embedded->height()) >= kEmbeddedThumbnailPixels) return embedded;
    if (!withinBudget(sizes.raw_width, sizes.raw_height) || !withinBudget(sizes.width, sizes.height) ||
        stop.requested())
        return embedded;

    raw->imgdata.params.half_size = 1;
    std::optional<QImage> full;
    if (raw->unpack() == LIBRAW_SUCCESS && raw->dcraw_process() == LIBRAW_SUCCESS) {
        int error = 0;
        // dcraw_make_mem_image turns the picture by the camera's flip itself.
        if (libraw_processed_image_t* image = raw->dcraw_make_mem_image(&error)) {
            full = imageOfLibRaw(*image, maxPixels, stop);
            LibRaw::dcraw_clear_mem(image);
        }
    }
    return full ? full : embedded;
}

}  // namespace

std::optional<QImage> photoThumbnail(const FileBytes& bytes, std::string_view ext, int maxPixels, const Stop& stop) {
    const std::int64_t limit = std::min(bytes.size, kDocumentBytes);
    if (limit < 1 || maxPixels < 1) return std::nullopt;
    const std::vector<std::uint8_t> head = bytes.read(0, std::min(limit, kPhotoHeadBytes));
    const bool wantsWhole = looksLikeHEIF(head) || isRaw(ext);
    if (wantsWhole || !looksLikeJPEG(head)) return imageThumbnail(bytes.read(0, limit), ext, maxPixels, stop);
    // A JPEG: its EXIF block lies in the first 64 KiB; the picture is decoded straight off the media.
    return jpegThumbnail(readerOf(bytes, limit), limit, head, maxPixels, stop);
}

std::optional<QImage> imageThumbnail(std::span<const std::uint8_t> bytes, std::string_view ext, int maxPixels,
                                     const Stop& stop) {
    if (bytes.empty() || maxPixels < 1 || stop.requested()) return std::nullopt;
    if (looksLikeHEIF(bytes)) return heifThumbnail(bytes, maxPixels);
    if (isRaw(ext)) {
        if (auto image = rawThumbnail(bytes, maxPixels, stop)) return image;
    }
    if (looksLikeJPEG(bytes))
        return jpegThumbnail(readerOf(bytes), static_cast<std::int64_t>(bytes.size()),
                             bytes.first(std::min<std::size_t>(bytes.size(), kPhotoHeadBytes)), maxPixels, stop);
    return decodeWithQt(bytes, maxPixels, true, stop);
}

}  // namespace tessora::PreviewMaker
