#include "cli/preview_writer.h"

#include <QImage>
#include <QString>

#include <filesystem>
#include <set>
#include <system_error>

#include "cli/cli.h"
#include "cli/previews.h"
#include "core/l10n.h"
#include "previews/preview_maker.h"

namespace tessora::cli {

bool writePreviewFiles(const std::vector<CarvedFile>& files, const std::shared_ptr<const BlockReader>& reader,
                       const std::string& folder, std::ostream& out) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (!error && !std::filesystem::is_directory(folder, error) && !error)
        error = std::make_error_code(std::errc::not_a_directory);
    if (error) {
        out << errorLine(t("Impossibile creare la cartella " + folder + ": " + error.message(),
                           "Cannot create the folder " + folder + ": " + error.message()))
            << "\n";
        return false;
    }
    std::set<std::string> kinds;
    for (const CarvedFile& file : files) {
        if (!kinds.insert(previewKind(file)).second) continue;
        const std::string line = t("anteprima", "preview") + " " + file.outputName + ": ";
        const std::optional<QImage> image = PreviewMaker::make(file, reader);
        if (!image) {
            out << line << t("non disponibile", "not available") << "\n";
            continue;
        }
        // A picture that cannot be written is left out; the line still tells its size.
        image->save(QString::fromStdString(folder + "/" + file.outputName + ".png"), "PNG");
        out << line << dimensionsText(image->width(), image->height()) << "\n";
    }
    return true;
}

}  // namespace tessora::cli
