#include "carvers/ole.h"

namespace tessora::Carvers {

std::optional<CarvedFile> ole(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
