// One frame near one second of a video, decoded by FFmpeg from bytes served on demand: the demuxer
// reads through an AVIOContext whose callbacks ask FileBytes for the byte ranges it wants, so only
// the parts of the file the frame needs are read from the media.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <QTransform>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>

#include "previews/preview_maker.h"

namespace tessora::PreviewMaker {
namespace {

using Clock = std::chrono::steady_clock;

/// Buffer of the AVIOContext: how much the demuxer asks for at a time.
constexpr int kIOBufferBytes = 64 * 1024;

/// What the demuxer's callbacks see: the file's bytes, the read position and the deadline.
struct ByteSource {
    const FileBytes* bytes = nullptr;
    std::int64_t position = 0;
    Clock::time_point deadline;
};

int readBytes(void* opaque, std::uint8_t* buffer, int size) {
    auto& source = *static_cast<ByteSource*>(opaque);
    if (size <= 0) return AVERROR(EINVAL);
    if (Clock::now() > source.deadline) return AVERROR_EXIT;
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

int interrupted(void* opaque) { return Clock::now() > static_cast<ByteSource*>(opaque)->deadline ? 1 : 0; }

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct IOCloser {
    void operator()(AVIOContext* io) const {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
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

/// The frame in RGBA at its display shape, fitted into a maxPixels square.
std::optional<QImage> pictureOf(const AVFrame& frame, AVRational sampleAspect, int turn, int maxPixels) {
    if (frame.width < 1 || frame.height < 1 || frame.format < 0) return std::nullopt;
    double displayWidth = frame.width;
    if (sampleAspect.num > 0 && sampleAspect.den > 0) displayWidth = frame.width * av_q2d(sampleAspect);
    const double scale = std::min(1.0, maxPixels / std::max<double>(displayWidth, frame.height));
    const int width = std::max(1, static_cast<int>(std::lround(displayWidth * scale)));
    const int height = std::max(1, static_cast<int>(std::lround(frame.height * scale)));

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

void quietLibraries() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

std::optional<QImage> videoFrame(const FileBytes& bytes, int maxPixels, int timeoutSeconds) {
    if (bytes.size < 1 || maxPixels < 1) return std::nullopt;
    quietLibraries();
    ByteSource source{&bytes, 0, Clock::now() + std::chrono::seconds(timeoutSeconds)};

    auto* ioBuffer = static_cast<std::uint8_t*>(av_malloc(kIOBufferBytes));
    if (ioBuffer == nullptr) return std::nullopt;
    std::unique_ptr<AVIOContext, IOCloser> io(
        avio_alloc_context(ioBuffer, kIOBufferBytes, 0, &source, &readBytes, nullptr, &seekBytes));
    if (!io) {
        av_free(ioBuffer);
        return std::nullopt;
    }

    AVFormatContext* rawFormat = avformat_alloc_context();
    if (rawFormat == nullptr) return std::nullopt;
    rawFormat->pb = io.get();
    rawFormat->flags |= AVFMT_FLAG_CUSTOM_IO;
    rawFormat->interrupt_callback = {&interrupted, &source};
    // On failure avformat_open_input frees the context but leaves the custom IO to its owner.
    if (avformat_open_input(&rawFormat, nullptr, nullptr, nullptr) < 0) return std::nullopt;
    const std::unique_ptr<AVFormatContext, FormatCloser> format(rawFormat);
    if (avformat_find_stream_info(format.get(), nullptr) < 0) return std::nullopt;

    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (index < 0 || codec == nullptr) return std::nullopt;
    AVStream& stream = *format->streams[index];

    const std::unique_ptr<AVCodecContext, CodecCloser> decoder(avcodec_alloc_context3(codec));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), stream.codecpar) < 0 ||
        avcodec_open2(decoder.get(), codec, nullptr) < 0)
        return std::nullopt;

    // One second after the stream's start, in the stream's time base; seek to the key frame before it.
    const std::int64_t start = stream.start_time == AV_NOPTS_VALUE ? 0 : stream.start_time;
    const std::int64_t wanted = start + av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, stream.time_base);
    av_seek_frame(format.get(), index, wanted, AVSEEK_FLAG_BACKWARD);

    const std::unique_ptr<AVPacket, PacketCloser> packet(av_packet_alloc());
    const std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
    const std::unique_ptr<AVFrame, FrameCloser> kept(av_frame_alloc());
    if (!packet || !frame || !kept) return std::nullopt;
    bool haveFrame = false;
    bool reached = false;

    // Takes every frame the decoder has ready; keeps the latest and notes when it is at the second.
    auto drain = [&]() {
        while (!reached && avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            av_frame_unref(kept.get());
            av_frame_move_ref(kept.get(), frame.get());
            haveFrame = true;
            const std::int64_t time = kept->best_effort_timestamp;
            if (time == AV_NOPTS_VALUE || time >= wanted) reached = true;
        }
    };
    bool ended = false;
    while (!reached && !ended) {
        if (Clock::now() > source.deadline) return std::nullopt;
        const int status = av_read_frame(format.get(), packet.get());
        if (status == AVERROR_EXIT) return std::nullopt;
        if (status < 0) {
            ended = true;
            avcodec_send_packet(decoder.get(), nullptr);
        } else {
            if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
            av_packet_unref(packet.get());
        }
        drain();
    }
    // A video shorter than a second shows its last frame.
    if (!haveFrame || Clock::now() > source.deadline) return std::nullopt;
    const AVRational aspect = av_guess_sample_aspect_ratio(format.get(), &stream, kept.get());
    return pictureOf(*kept, aspect, clockwiseTurn(stream), maxPixels);
}

}  // namespace tessora::PreviewMaker
