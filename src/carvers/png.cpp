#include "carvers/png.h"

namespace tessora::Carvers {

std::optional<CarvedFile> png(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
