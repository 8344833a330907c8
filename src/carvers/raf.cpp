#include "carvers/raf.h"

namespace tessora::Carvers {

std::optional<CarvedFile> raf(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
