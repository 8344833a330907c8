#include "cli/previews.h"

#include "cli/cli.h"
#include "cli/desktop_module.h"
#include "core/l10n.h"

namespace tessora::cli {

// A "jpg" in one piece gives "jpg", in two or more pieces "jpg+", so both get their own preview.
std::string previewKind(const CarvedFile& file) { return file.ext + (file.pieces().size() >= 2 ? "+" : ""); }

// The decoders come with the desktop module, loaded only for a run that asks for previews.
bool writePreviews(const std::vector<CarvedFile>& files, const std::shared_ptr<const BlockReader>& reader,
                   const std::string& folder, std::ostream& out, const CancelFlag* cancel) {
    std::string problem;
    const DesktopModule* module = loadDesktopModule(problem);
    if (!module) {
        out << errorLine(t("Impossibile caricare il modulo delle anteprime: ", "Cannot load the previews module: ") +
                         problem)
            << "\n";
        return false;
    }
    return module->writePreviews(files, reader, folder, out, L10n::isItalian(), cancel);
}

}  // namespace tessora::cli
