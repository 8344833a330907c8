#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/block_reader.h"
#include "core/records.h"

namespace tessora::Carvers {

/// A RIFF file (AVI, WAV or WebP) sized from its header, following the AVIX extension chain of large AVI files.
std::optional<CarvedFile> riff(BlockReader& reader, std::int64_t offset);

}  // namespace tessora::Carvers

namespace tessora {

/// Counts the video frames present, in sequence from the start, in an AVI file as its bytes are written:
/// it follows the chunk headers of the RIFF and AVIX parts and never copies frame data.
class AVIFrameCounter {
public:
    /// Feeds `length` file bytes whose first byte lies at file offset `at`; buffers come in file order.
    void feed(const std::uint8_t* buffer, std::int64_t length, std::int64_t at);
    std::int64_t frames() const { return frames_; }
    bool finished() const { return finished_; }

private:
    std::int64_t frames_ = 0;
    std::int64_t next_ = 0;
    std::uint8_t carry_[12] = {};
    int carryLength_ = 0;
    bool finished_ = false;
};

/// The remark the writer appends to a recovered AVI's detail for `frames` counted of `declaredFrames`.
std::string aviFrameVerdict(std::int64_t frames, std::int64_t declaredFrames);

}  // namespace tessora
