#include "cli/preview_writer.h"

#include <QImage>
#include <QString>

#include <filesystem>
#include <set>
#include <system_error>

#include "cli/cli.h"
#include "cli/previews.h"
#include "core/l10n.h"
#include "previews/preview_worker.h"

namespace tessora::cli {

bool writePreviewFiles(const std::vector<CarvedFile>& files, const std::shared_ptr<const BlockReader>& reader,
                       const std::string& folder, std::ostream& out, const CancelFlag* cancel) {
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
    // The decoders work in a confined process of their own: a file that hangs or crashes one costs its
    // preview only.
    PreviewWorker worker(PreviewWorker::besideExecutable());
    for (const CarvedFile& file : files) {
        if (cancel != nullptr && cancel->isCancelled()) break;
        if (!kinds.insert(previewKind(file)).second) continue;
        const std::string line = t("anteprima", "preview") + " " + file.outputName + ": ";
        const std::optional<QImage> image = worker.make(file, reader, cancel);
        if (cancel != nullptr && cancel->isCancelled()) break;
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
