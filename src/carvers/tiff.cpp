#include "carvers/tiff.h"

namespace tessora::Carvers {

std::optional<CarvedFile> tiff(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
