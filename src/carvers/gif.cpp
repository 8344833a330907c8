#include "carvers/gif.h"

namespace tessora::Carvers {

std::optional<CarvedFile> gif(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
