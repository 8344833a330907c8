#include "carvers/pdf.h"

namespace tessora::Carvers {

std::optional<CarvedFile> pdf(BlockReader& /*reader*/, std::int64_t /*offset*/) { return std::nullopt; }

}  // namespace tessora::Carvers
