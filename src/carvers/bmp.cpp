#include "carvers/bmp.h"

namespace tessora::Carvers {

std::optional<CarvedFile> bmp(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
