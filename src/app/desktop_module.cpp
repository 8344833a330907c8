// The entry of the desktop module (tessora-desktop.so): the window, the snapshot mode and the preview
// writer, which the executable loads only when it needs them.

#include "cli/desktop_module.h"
#include "app/desktop.h"
#include "cli/preview_writer.h"
#include "core/l10n.h"

namespace tessora {
namespace {

bool writePreviews(const std::vector<CarvedFile>& files, const std::shared_ptr<const BlockReader>& reader,
                   const std::string& folder, std::ostream& out, bool italian, const CancelFlag* cancel) {
    // The module keeps a language decision of its own: it follows the executable's.
    L10n::overrideLanguage(italian);
    return cli::writePreviewFiles(files, reader, folder, out, cancel);
}

constexpr DesktopModule kEntries{kDesktopModuleInterface, runDesktop, runSnapshot, writePreviews};

}  // namespace
}  // namespace tessora

extern "C" __attribute__((visibility("default"))) const tessora::DesktopModule* tessora_desktop_module() {
    return &tessora::kEntries;
}
