#include "carvers/mp3.h"

namespace tessora::Carvers {

std::optional<CarvedFile> mp3(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
