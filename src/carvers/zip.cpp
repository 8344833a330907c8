#include "carvers/zip.h"

namespace tessora::Carvers {

std::optional<CarvedFile> zip(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
