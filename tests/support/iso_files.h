#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/fixture_tool.h"

namespace tessora::testing {

/// One ISO base media file made by a real tool.
struct ISOFile {
    std::string name;  ///< file name, with the extension the carver must give it
    std::string ext;
    bool video = false;       ///< a layout is recorded for it (videos and M4A sound)
    bool indexFirst = false;  ///< its "moov" comes before its "mdat" (videos)
    std::vector<std::uint8_t> bytes;
    std::string summary;  ///< what its index says of it: size, codec and duration (only the duration of sound)
};

/// Makes the ISO base media files of the tests with ffmpeg (MP4 in H.264 and H.265 with the index first
/// and last, MOV in Motion JPEG, 3GP in H.263 with AAC, M4V, M4A, AVIF) and heif-enc (HEIC).
class ISOFileMaker {
public:
    /// The first tool that is missing; none when all are installed.
    std::optional<std::string> missingTool() const;
    /// Every file; a failing tool fails the test.
    std::vector<ISOFile> makeAll();
    /// An MP4 in H.264 whose index is written after its media data.
    ISOFile makeIndexLast(const std::string& name);

private:
    FixtureTool ffmpeg_{"/usr/bin/ffmpeg -nostdin -y -loglevel error", "iso-files"};
    FixtureTool heif_{"/usr/bin/heif-enc -q 40", "iso-files"};
};

}  // namespace tessora::testing
