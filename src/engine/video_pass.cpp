#include "engine/video_pass.h"

#include <string>

#include "core/errors.h"
#include "core/format.h"
#include "core/l10n.h"
#include "core/text.h"
#include "video/mp4_index.h"

namespace tessora {

void addIndexSummary(BlockReader& reader, const MP4Layout& layout, CarvedFile& file) {
    if (!layout.moovOffset || layout.moovSize < kMinMoovBytes || layout.moovSize > kMaxMoovBytes) return;
    if (*layout.moovOffset < 0 || *layout.moovOffset > reader.size() - file.offset) return;
    const std::vector<std::uint8_t> moov = reader.read(file.offset + *layout.moovOffset, layout.moovSize);
    const auto index = MP4Index::parse(moov);
    if (!index || index->summary.empty()) return;
    file.detail = file.detail.empty() ? index->summary : index->summary + std::string(kDetailSeparator) + file.detail;
}

void verifyVideos(const VideoPassContext& context, std::vector<CarvedFile>& files, const ProgressCallback& progress,
                  const CancelFlag& cancel) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (cancel.isCancelled()) throw RecoveryError::cancelled();
        CarvedFile& file = files[i];
        if (file.category() != CarvedFile::Category::video) continue;
        const auto layout = context.mp4Layouts.find(file.offset);
        if (layout == context.mp4Layouts.end()) continue;
        if (progress) {
            const std::string type = asciiUpper(file.ext);
            const std::string at = formatBytes(file.offset);
            progress(t("Verifica dei video: " + type + " a " + at, "Checking videos: " + type + " at " + at), 1.0);
        }
        if (layout->second.moovOffset) addIndexSummary(context.reader, layout->second, file);
    }
}

}  // namespace tessora
