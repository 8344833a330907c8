// One frame near one second of a video, and the cover picture of a sound file, read by FFmpeg from bytes
// served on demand: the demuxer reads through an AVIOContext whose callbacks ask FileBytes for the byte
// ranges it wants, so only the parts of the file the frame needs are read from the media.
//
// A found file is opened with the one demuxer of its kind, never probed: FFmpeg's probe takes a text file
// for a playlist (ffconcat, HLS) whose entries it would open from the computer's own disk. No demuxer may
// open anything besides the file: the context's io_open refuses every request, and its whitelists name
// the one demuxer and no protocol.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "previews/preview_maker.h"

namespace tessora::PreviewMaker {
namespace {

/// Buffer of the AVIOContext: how much the demuxer asks for at a time.
constexpr int kIOBufferBytes = 64 * 1024;
/// A cover picture larger than this is not decoded.
constexpr int kCoverBytes = 16 * MiB;

/// The FFmpeg demuxer of a container kind, by the extension the carvers or the file systems give it;
/// null for kinds that have none here.
const char* demuxerFor(std::string_view ext) {
    if (ext == "mp4" || ext == "mov" || ext == "m4v" || ext == "3gp" || ext == "m4a") return "mov";
    if (ext == "avi") return "avi";
    if (ext == "mkv" || ext == "webm") return "matroska";
    if (ext == "mts" || ext == "m2ts" || ext == "ts") return "mpegts";  // 188- and 192-byte packets alike
    if (ext == "mpg" || ext == "mpeg" || ext == "vob" || ext == "mod") return "mpeg";
    if (ext == "wmv") return "asf";
    if (ext == "mp3") return "mp3";
    if (ext == "flac") return "flac";
    return nullptr;
}

/// What the demuxer's callbacks see: the file's bytes, the read position and when to stop.
struct ByteSource {
    const FileBytes* bytes = nullptr;
    std::int64_t position = 0;
    const Stop* stop = nullptr;
};

int readBytes(void* opaque, std::uint8_t* buffer, int size) {
    auto& source = *static_cast<ByteSource*>(opaque);
    if (size <= 0) return AVERROR(EINVAL);
    if (source.stop->requested()) return AVERROR_EXIT;
    const std::vector<std::uint8_t> got =
        source.bytes->read(source.position, std::min<std::int64_t>(size, kVideoChunkBytes));
    if (got.empty()) return AVERROR_EOF;
    std::memcpy(buffer, got.data(), got.size());
    source.position += static_cast<std::int64_t>(got.size());
    return static_cast<int>(got.size());
}

std::int64_t seekBytes(void* opaque, std::int64_t offset, int whence) {
    auto& source = *static_cast<ByteSource*>(opaque);
    const std::int64_t size = source.bytes->size;
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t target = 0;
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = source.position + offset; break;
        case SEEK_END: target = size + offset; break;
        default: return AVERROR(EINVAL);
    }
    if (target < 0) return AVERROR(EINVAL);
    source.position = target;
    return target;
}

/// FFmpeg's interrupt callback, which its loops that read or wait call between steps.
int interrupted(void* opaque) { return static_cast<ByteSource*>(opaque)->stop->requested() ? 1 : 0; }

/// The context's io_open: a demuxer asking to open another file or address is refused.
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

struct IOCloser {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameCloser {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketCloser {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScaleCloser {
    void operator()(SwsContext* context) const { sws_freeContext(context); }
};
struct DictionaryCloser {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};

void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_QUIET);
        // No allocation of FFmpeg's in this process (only the previews use it) may be larger.
        av_max_alloc(static_cast<std::size_t>(kDecoderMiB) * MiB);
    });
}

/// A found file opened by one named demuxer; the source, the IO context and the format context live
/// and die together.
class Demuxed {
public:
    /// `bytes` read by the demuxer called `name` (which must outlive this), until `stop`; none when the
    /// demuxer does not take the bytes.
    static std::unique_ptr<Demuxed> open(const FileBytes& bytes, const char* name, const Stop& stop) {
        quietLibraries();
        const AVInputFormat* input = av_find_input_format(name);
        if (input == nullptr) return nullptr;
        auto demuxed = std::unique_ptr<Demuxed>(new Demuxed);
        demuxed->source_ = ByteSource{&bytes, 0, &stop};
        auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIOBufferBytes));
        if (buffer == nullptr) return nullptr;
        demuxed->io_.reset(
            avio_alloc_context(buffer, kIOBufferBytes, 0, &demuxed->source_, &readBytes, nullptr, &seekBytes));
        if (!demuxed->io_) {
            av_free(buffer);
            return nullptr;
        }
        AVFormatContext* format = avformat_alloc_context();
        if (format == nullptr) return nullptr;
        format->pb = demuxed->io_.get();
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        format->interrupt_callback = {&interrupted, &demuxed->source_};
        format->io_open = &refuseOpen;
        format->format_whitelist = av_strdup(name);
        format->protocol_whitelist = av_strdup("none");
        // On failure avformat_open_input frees the context but leaves the custom IO to its owner.
        if (format->format_whitelist == nullptr || format->protocol_whitelist == nullptr ||
            avformat_open_input(&format, nullptr, input, nullptr) < 0) {
            avformat_free_context(format);
            return nullptr;
        }
        demuxed->format_.reset(format);
        return demuxed;
    }

    AVFormatContext* format() const { return format_.get(); }

private:
    Demuxed() = default;

    ByteSource source_;
    std::unique_ptr<AVIOContext, IOCloser> io_;  // closed after the format context that reads it
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
};

/// The clockwise turn, in degrees, the stream's display matrix asks for (0, 90, 180 or 270).
int clockwiseTurn(const AVStream& stream) {
    std::size_t size = 0;
    const auto* matrix =
        reinterpret_cast<const std::int32_t*>(av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size));
    if (matrix == nullptr || size < 9 * sizeof(std::int32_t)) return 0;
    const double counterClockwise = av_display_rotation_get(matrix);
    if (std::isnan(counterClockwise)) return 0;
    const int turn = static_cast<int>(std::lround(-counterClockwise / 90.0)) * 90;
    return ((turn % 360) + 360) % 360;
}

bool withinVideoBudget(int width, int height) {
    return width > 0 && height > 0 && width <= kVideoSide && height <= kVideoSide &&
           std::int64_t{width} * height <= kVideoPixels;
}

/// The frame in RGBA at its display shape, fitted into a maxPixels square.
std::optional<QImage> pictureOf(const AVFrame& frame, AVRational sampleAspect, int turn, int maxPixels) {
    if (!withinVideoBudget(frame.width, frame.height) || frame.format < 0) return std::nullopt;
    double displayWidth = frame.width;
    if (sampleAspect.num > 0 && sampleAspect.den > 0) displayWidth = frame.width * av_q2d(sampleAspect);
    const double scale = std::min(1.0, maxPixels / std::max<double>(displayWidth, frame.height));
    const int width = std::clamp(static_cast<int>(std::lround(displayWidth * scale)), 1, maxPixels);
    const int height = std::clamp(static_cast<int>(std::lround(frame.height * scale)), 1, maxPixels);

    const std::unique_ptr<SwsContext, ScaleCloser> scaler(
        sws_getContext(frame.width, frame.height, static_cast<AVPixelFormat>(frame.format), width, height,
                       AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!scaler) return std::nullopt;
    QImage picture(width, height, QImage::Format_RGBA8888);
    if (picture.isNull()) return std::nullopt;
    std::uint8_t* planes[4] = {picture.bits(), nullptr, nullptr, nullptr};
    int strides[4] = {static_cast<int>(picture.bytesPerLine()), 0, 0, 0};
    if (sws_scale(scaler.get(), frame.data, frame.linesize, 0, frame.height, planes, strides) != height)
        return std::nullopt;
    if (turn != 0) picture = picture.transformed(QTransform().rotate(turn));
    return picture;
}

enum class Start { nearOneSecond, firstFrame };
enum class Outcome { picture, noFrame, failed };

/// Decodes the frame near one second (or the first one) of the best video stream.
Outcome decodeFrame(const FileBytes& bytes, const char* demuxer, Start start, int maxPixels, const Stop& stop,
                    std::optional<QImage>& picture) {
    const auto demuxed = Demuxed::open(bytes, demuxer, stop);
    if (!demuxed) return Outcome::failed;
    AVFormatContext* format = demuxed->format();
    // The index gives the frame size before any frame is decoded; the decoders that look for what it
    // does not give are held to the same size.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVCodecParameters& parameters = *format->streams[i]->codecpar;
        if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && (parameters.width != 0 || parameters.height != 0) &&
            !withinVideoBudget(parameters.width, parameters.height))
            return Outcome::failed;
    }
    std::vector<AVDictionary*> streamOptions(format->nb_streams, nullptr);
    for (AVDictionary*& options : streamOptions) av_dict_set_int(&options, "max_pixels", kVideoPixels, 0);
    const int found = avformat_find_stream_info(format, streamOptions.empty() ? nullptr : streamOptions.data());
    for (AVDictionary*& options : streamOptions) av_dict_free(&options);
    if (found < 0 || stop.requested()) return Outcome::failed;

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return Outcome::failed;
    AVStream& stream = *format->streams[index];
    if (!withinVideoBudget(stream.codecpar->width, stream.codecpar->height)) return Outcome::failed;

    const std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0) return Outcome::failed;
    decoder->max_pixels = kVideoPixels;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return Outcome::failed;

    // One second after the stream's start, in the stream's time base; seek to the key frame before it.
    const std::int64_t first = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
    std::int64_t wanted = first;
    if (start == Start::nearOneSecond) {
        wanted = first + av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, stream.time_base);
        av_seek_frame(format, index, wanted, AVSEEK_FLAG_BACKWARD);
    }

    const std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    const std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    const std::unique_ptr<AVFrame, FrameCloser> kept(av_frame_alloc());
    if (!packet || !frame || !kept) return Outcome::failed;
    bool haveFrame = false;
    bool reached = false;

    // Takes every frame the decoder has ready; keeps the latest and notes when it is at the time wanted.
    auto drain = [&]() {
        while (!reached && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            av_frame_unref(kept.get());
            av_frame_move_ref(kept.get(), frame.get());
            haveFrame = true;
            const std::int64_t time = kept->best_effort_timestamp;
            if (start == Start::firstFrame || time == AV_NOPTS_VALUE || time >= wanted) reached = true;
        }
    };
    bool ended = false;
    while (!reached && !ended) {
        if (stop.requested()) return Outcome::failed;
        const int status = av_read_frame(format, packet.get());
        if (status == AVERROR_EXIT || stop.requested()) return Outcome::failed;
        if (status < 0) {
            ended = true;
            avcodec_send_packet(decoder.get(), nullptr);
        } else {
            if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
        }
        if (stop.requested()) return Outcome::failed;
        drain();
    }
    // A video shorter than a second shows its last frame.
    if (!haveFrame) return Outcome::noFrame;
    if (stop.requested()) return Outcome::failed;
    const AVRational aspect = av_guess_sample_aspect_ratio(format, &stream, kept.get());
    picture = pictureOf(*kept, aspect, clockwiseTurn(stream), maxPixels);
    return picture ? Outcome::picture : Outcome::failed;
}

}  // namespace

std::optional<QImage> videoFrame(const FileBytes& bytes, std::string_view ext, int maxPixels, const Stop& stop) {
    const char* demuxer = demuxerFor(ext);
    if (bytes.size < 1 || maxPixels < 1 || demuxer == nullptr || std::strcmp(demuxer, "mp3") == 0 ||
        std::strcmp(demuxer, "flac") == 0)
        return std::nullopt;
    std::optional<QImage> picture;
    // A seek can land where no frame decodes after it (past the last key frame of a clip that has one):
    // the first frame then, as thumbnailers show.
    if (decodeFrame(bytes, demuxer, Start::nearOneSecond, maxPixels, stop, picture) == Outcome::noFrame &&
        !stop.requested())
        decodeFrame(bytes, demuxer, Start::firstFrame, maxPixels, stop, picture);
    return picture;
}

std::optional<QImage> videoFrame(const FileBytes& bytes, int maxPixels, int timeoutSeconds) {
    return videoFrame(bytes, "mp4", maxPixels, Stop::after(std::chrono::seconds(timeoutSeconds)));
}

std::optional<QImage> coverArt(const FileBytes& bytes, std::string_view ext, int maxPixels, const Stop& stop) {
    if (bytes.size < 1 || maxPixels < 1 || (ext != "mp3" && ext != "m4a" && ext != "flac")) return std::nullopt;
    const auto demuxed = Demuxed::open(bytes, demuxerFor(ext), stop);
    if (!demuxed) return std::nullopt;
    // The demuxers read ID3v2 APIC frames, covr atoms and PICTURE blocks into attached pictures as they
    // open the file.
    const AVFormatContext* format = demuxed->format();
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream& stream = *format->streams[i];
        if (!(stream.disposition & AV_DISPOSITION_ATTACHED_PIC) || stream.attached_pic.size < 1 ||
            stream.attached_pic.size > kCoverBytes)
            continue;
        const std::span<const std::uint8_t> cover(stream.attached_pic.data,
                                                  static_cast<std::size_t>(stream.attached_pic.size));
        if (auto image = imageThumbnail(cover, "cover", maxPixels, stop)) return image;
    }
    return std::nullopt;
}

}  // namespace tessora::PreviewMaker
