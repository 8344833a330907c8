/*
 * Makes one small file per container and codec with real encoders and records beside each what a
 * test should find in it. The flags and summaries are written by hand, so they must change
 * together with the encoder arguments they describe. makeAll returns the files in a fixed order,
 * the HEIC photo last because it is made from a picture that ffmpeg has to write first.
 */
#include "support/iso_files.h"

namespace tessora::testing {
namespace {

constexpr const char* kVideo = "-f lavfi -i testsrc=size=320x240:rate=25 -t 1 -pix_fmt yuv420p";

}  // namespace

std::optional<std::string> ISOFileMaker::missingTool() const {
    if (!ffmpeg_.installed()) return "ffmpeg";
    if (!heif_.installed()) return "heif-enc (libheif-examples)";
    return std::nullopt;
}

ISOFile ISOFileMaker::makeIndexLast(const std::string& name) {
    // Without +faststart ffmpeg writes "moov" after "mdat", hence the false for indexFirst. The
    // values follow the field order of ISOFile.
    return {name,
            "mp4",
            true,
            false,
            ffmpeg_.make(std::string(kVideo) + " -c:v libx264", name),
            "320\u00D7240 \u00B7 H.264 \u00B7 1 s"};
}

std::vector<ISOFile> ISOFileMaker::makeAll() {
    const std::string video = kVideo;
    const std::string x265 = " -c:v libx265 -x265-params log-level=none -tag:v hvc1";
    std::vector<ISOFile> files;
    const auto add = [&](const std::string& name, const std::string& ext, bool isVideo, bool indexFirst,
                         const std::string& arguments, const std::string& summary = {}) {
        files.push_back({name, ext, isVideo, indexFirst, ffmpeg_.make(arguments, name), summary});
    };
    const std::string qvga = "320\u00D7240 \u00B7 ";
    const std::string second = " \u00B7 1 s";
    add("fast.mp4", "mp4", true, true, video + " -c:v libx264 -movflags +faststart", qvga + "H.264" + second);
    files.push_back(makeIndexLast("last.mp4"));
    add("hevc.mp4", "mp4", true, false, video + x265, qvga + "HEVC" + second);
    add("hevc_fast.mp4", "mp4", true, true, video + x265 + " -movflags +faststart", qvga + "HEVC" + second);
    add("clip.mov", "mov", true, false, video + " -c:v mjpeg -q:v 5", qvga + "MJPEG" + second);
    // No AMR encoder here: H.263 video with AAC sound, as some phones wrote it. Its sample entry is
    // named by its own four letters.
    add("clip.3gp", "3gp", true, false,
        "-f lavfi -i testsrc=size=176x144:rate=15 -f lavfi -i sine -t 1 -c:v h263 -c:a aac -ar 8000 -ac 1",
        "176\u00D7144 \u00B7 s263" + second);
    add("clip.m4v", "m4v", true, false, video + " -c:v libx264", qvga + "H.264" + second);
    add("tone.m4a", "m4a", true, false, "-f lavfi -i sine -t 2 -c:a aac", "2 s");
    // A still picture has no summary, so the default empty one applies.
    add("still.avif", "avif", false, false,
        "-f lavfi -i testsrc=size=64x48 -frames:v 1 -c:v libaom-av1 -still-picture 1");
    // Run for the file it leaves in ffmpeg's folder, not for the bytes it returns.
    const std::vector<std::uint8_t> png = ffmpeg_.make("-f lavfi -i testsrc=size=96x64 -frames:v 1", "source.png");
    (void)png;
    const std::string source = shellQuoted((ffmpeg_.folder() / "source.png").string());
    // The arguments end in -o, heif-enc's option for the output file.
    files.push_back({"photo.heic", "heic", false, false, heif_.make(source + " -o", "photo.heic")});
    return files;
}

}  // namespace tessora::testing
