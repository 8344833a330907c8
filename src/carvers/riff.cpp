#include "carvers/riff.h"

namespace tessora::Carvers {

std::optional<CarvedFile> riff(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers

namespace tessora {

void AVIFrameCounter::feed(const std::uint8_t* /*buffer*/, std::int64_t /*length*/, std::int64_t /*at*/) {}

std::string aviFrameVerdict(std::int64_t /*frames*/, std::int64_t /*declaredFrames*/) { return {}; }

}  // namespace tessora
