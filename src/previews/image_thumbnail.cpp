// Photo thumbnails: Qt's image readers for the common formats, libexif for the thumbnail a JPEG
// carries in its EXIF block, libheif for HEIF/AVIF and LibRaw for camera RAW files.

#include <libexif/exif-data.h>
#include <libheif/heif.h>
#include <libraw/libraw.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <QTransform>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "previews/preview_maker.h"

namespace tessora::PreviewMaker {
namespace {

constexpr std::array<std::string_view, 10> kRawExtensions = {"cr2", "cr3", "nef", "arw", "dng",
                                                             "pef", "srw", "orf", "rw2", "raf"};

/// Enough of a photo's start to hold a JPEG's EXIF block (one segment, at most 64 KiB) and more.
constexpr std::int64_t kPhotoHeadBytes = 128 * 1024;

bool isRaw(std::string_view ext) {
    return std::find(kRawExtensions.begin(), kRawExtensions.end(), ext) != kRawExtensions.end();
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

QByteArray unowned(std::span<const std::uint8_t> bytes) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

/// Decodes with Qt's readers; large JPEGs are decoded at a reduced scale rather than in full.
std::optional<QImage> decodeWithQt(QIODevice& device, int maxPixels, bool applyOrientation) {
    QImageReader reader(&device);
    reader.setAutoTransform(applyOrientation);
    reader.setAllocationLimit(0);  // the scaled size below bounds what is kept
    const QSize size = reader.size();
    if (size.isValid()) reader.setScaledSize(fitted(size, maxPixels));
    QImage image;
    if (!reader.read(&image) || image.isNull()) return std::nullopt;
    return scaledToFit(image, maxPixels);
}

std::optional<QImage> decodeWithQt(std::span<const std::uint8_t> bytes, int maxPixels, bool applyOrientation) {
    if (bytes.empty()) return std::nullopt;
    QByteArray data = unowned(bytes);
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    return decodeWithQt(buffer, maxPixels, applyOrientation);
}

/// The first `limit` bytes of a found file as a random-access device, read from the media a chunk at a
/// time as the decoder asks for them, so that a large photo is never held whole in memory.
class FileBytesDevice final : public QIODevice {
public:
    FileBytesDevice(const FileBytes& bytes, std::int64_t limit) : bytes_(bytes), limit_(limit) {}
    bool isSequential() const override { return false; }
    qint64 size() const override { return limit_; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const std::int64_t position = pos();
        if (position >= limit_ || maxSize <= 0) return 0;
        if (position < chunkStart_ || position >= chunkStart_ + static_cast<std::int64_t>(chunk_.size())) {
            chunkStart_ = position;
            chunk_ = bytes_.read(position, std::min(kVideoChunkBytes, limit_ - position));
            if (chunk_.empty()) return -1;
        }
        const std::int64_t inChunk = position - chunkStart_;
        const std::int64_t n = std::min<std::int64_t>(maxSize, static_cast<std::int64_t>(chunk_.size()) - inChunk);
        std::memcpy(data, chunk_.data() + inChunk, static_cast<std::size_t>(n));
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const FileBytes& bytes_;
    const std::int64_t limit_;
    std::int64_t chunkStart_ = 0;
    std::vector<std::uint8_t> chunk_;
};

bool looksLikeJPEG(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

/// The thumbnail in a JPEG's EXIF block, turned the way the photo is; none when there is none.
std::optional<QImage> exifThumbnail(std::span<const std::uint8_t> bytes, int maxPixels) {
    if (!looksLikeJPEG(bytes) || bytes.size() > std::numeric_limits<unsigned int>::max()) return std::nullopt;
    std::unique_ptr<ExifData, decltype(&exif_data_unref)> exif(
        exif_data_new_from_data(bytes.data(), static_cast<unsigned int>(bytes.size())), &exif_data_unref);
    if (!exif || exif->data == nullptr || exif->size == 0) return std::nullopt;
    int orientation = kTopLeft;
    if (ExifEntry* entry = exif_data_get_entry(exif.get(), EXIF_TAG_ORIENTATION);
        entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->size >= 2)
        orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif.get()));
    const auto image = decodeWithQt({exif->data, exif->size}, maxPixels, false);
    if (!image) return std::nullopt;
    return oriented(*image, orientation);
}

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

/// Decodes one HEIF image (libheif applies its rotation and mirroring) into a QImage.
std::optional<QImage> decodeHEIF(heif_image_handle* handle, int maxPixels) {
    heif_image* raw = nullptr;
    if (heif_decode_image(handle, &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok)
        return std::nullopt;
    const HEIFImage image(raw, &heif_image_release);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (pixels == nullptr || width < 1 || height < 1) return std::nullopt;
    const QImage view(pixels, width, height, stride, QImage::Format_RGBA8888);
    return scaledToFit(view, maxPixels).copy();
}

/// HEIF/AVIF: the embedded thumbnail when it is long enough, else the primary image.
std::optional<QImage> heifThumbnail(std::span<const std::uint8_t> bytes, int maxPixels) {
    const HEIFContext context(heif_context_alloc(), &heif_context_free);
    if (!context ||
        heif_context_read_from_memory_without_copy(context.get(), bytes.data(), bytes.size(), nullptr).code !=
            heif_error_Ok)
        return std::nullopt;
    heif_image_handle* primaryRaw = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &primaryRaw).code != heif_error_Ok) return std::nullopt;
    const HEIFHandle primary(primaryRaw, &heif_image_handle_release);

    std::optional<QImage> embedded;
    heif_item_id thumbnailID = 0;
    if (heif_image_handle_get_list_of_thumbnail_IDs(primary.get(), &thumbnailID, 1) == 1) {
        heif_image_handle* thumbnailRaw = nullptr;
        if (heif_image_handle_get_thumbnail(primary.get(), thumbnailID, &thumbnailRaw).code == heif_error_Ok) {
            const HEIFHandle thumbnail(thumbnailRaw, &heif_image_handle_release);
            embedded = decodeHEIF(thumbnail.get(), maxPixels);
        }
    }
    if (embedded && std::max(embedded->width(), embedded->height()) >= kEmbeddedThumbnailPixels) return embedded;
    if (auto full = decodeHEIF(primary.get(), maxPixels)) return full;
    return embedded;
}

/// LibRaw's flip code (0, 3, 5 or 6) as the matching EXIF orientation.
int orientationOfFlip(int flip) {
    switch (flip) {
        case 3: return kBottomRight;
        case 5: return kLeftBottom;
        case 6: return kRightTop;
        default: return kTopLeft;
    }
}

std::optional<QImage> imageOfLibRaw(const libraw_processed_image_t& processed, int maxPixels) {
    if (processed.type == LIBRAW_IMAGE_JPEG)
        return decodeWithQt({processed.data, processed.data_size}, maxPixels, false);
    if (processed.type != LIBRAW_IMAGE_BITMAP || processed.bits != 8 || processed.colors != 3 || processed.width < 1 ||
        processed.height < 1 || std::uint64_t(processed.width) * processed.height * 3 > processed.data_size)
        return std::nullopt;
    const QImage view(processed.data, processed.width, processed.height, processed.width * 3, QImage::Format_RGB888);
    return scaledToFit(view, maxPixels).copy();
}

/// Camera RAW: the embedded preview when it is long enough, else the sensor data developed at half size.
std::optional<QImage> rawThumbnail(std::span<const std::uint8_t> bytes, int maxPixels) {
    auto raw = std::make_unique<LibRaw>(LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
    // LibRaw only reads the buffer, though its signature takes it mutable.
    if (raw->open_buffer(const_cast<std::uint8_t*>(bytes.data()), bytes.size()) != LIBRAW_SUCCESS) return std::nullopt;
    const int orientation = orientationOfFlip(raw->imgdata.sizes.flip);

    std::optional<QImage> embedded;
    if (raw->unpack_thumb() == LIBRAW_SUCCESS) {
        int error = 0;
        if (libraw_processed_image_t* thumb = raw->dcraw_make_mem_thumb(&error)) {
            embedded = imageOfLibRaw(*thumb, maxPixels);
            LibRaw::dcraw_clear_mem(thumb);
            if (embedded) embedded = oriented(*embedded, orientation);
        }
    }
    if (embedded && std::max(embedded->width(), embedded->height()) >= kEmbeddedThumbnailPixels) return embedded;

    raw->imgdata.params.half_size = 1;
    std::optional<QImage> full;
    if (raw->unpack() == LIBRAW_SUCCESS && raw->dcraw_process() == LIBRAW_SUCCESS) {
        int error = 0;
        // dcraw_make_mem_image turns the picture by the camera's flip itself.
        if (libraw_processed_image_t* image = raw->dcraw_make_mem_image(&error)) {
            full = imageOfLibRaw(*image, maxPixels);
            LibRaw::dcraw_clear_mem(image);
        }
    }
    return full ? full : embedded;
}

}  // namespace

std::optional<QImage> photoThumbnail(const FileBytes& bytes, std::string_view ext, int maxPixels) {
    const std::int64_t limit = std::min(bytes.size, kDocumentBytes);
    if (limit < 1 || maxPixels < 1) return std::nullopt;
    const std::vector<std::uint8_t> head = bytes.read(0, std::min(limit, kPhotoHeadBytes));
    const bool wantsWhole = looksLikeHEIF(head) || isRaw(ext);
    if (wantsWhole || !looksLikeJPEG(head)) return imageThumbnail(bytes.read(0, limit), ext, maxPixels);

    // A JPEG: its EXIF block lies in the first 64 KiB; the picture is decoded straight off the media.
    const auto embedded = exifThumbnail(head, maxPixels);
    if (embedded && std::max(embedded->width(), embedded->height()) >= kEmbeddedThumbnailPixels) return embedded;
    FileBytesDevice device(bytes, limit);
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (auto full = decodeWithQt(device, maxPixels, true)) return full;
    return embedded;
}

std::optional<QImage> imageThumbnail(std::span<const std::uint8_t> bytes, std::string_view ext, int maxPixels) {
    if (bytes.empty() || maxPixels < 1) return std::nullopt;
    if (looksLikeHEIF(bytes)) return heifThumbnail(bytes, maxPixels);
    if (isRaw(ext)) {
        if (auto image = rawThumbnail(bytes, maxPixels)) return image;
    }
    const auto embedded = exifThumbnail(bytes, maxPixels);
    if (embedded && std::max(embedded->width(), embedded->height()) >= kEmbeddedThumbnailPixels) return embedded;
    if (auto full = decodeWithQt(bytes, maxPixels, true)) return full;
    return embedded;
}

}  // namespace tessora::PreviewMaker
