// Page 1 of a PDF document through Poppler's Qt binding.

#include <poppler-qt6.h>

#include <QByteArray>

#include <algorithm>
#include <mutex>

#include "previews/preview_maker.h"

namespace tessora::PreviewMaker {
namespace {

// Poppler prints every complaint about a broken document; a found file is often broken.
void ignorePopplerMessages(const QString&, const QVariant&) {}

/// Poppler's question whether the page is to be given up; the closure holds the address of the Stop.
/// Poppler asks it every ten operators of a content stream and counts afresh in every form it draws, so
/// forms that draw forms stop only once the form being drawn near the top is done: seconds late for
/// a billion rectangles drawn through nine levels of forms, where drawing them all would take hours.
bool renderingStopped(const QVariant& closure) {
    return reinterpret_cast<const Stop*>(closure.value<quintptr>())->requested();
}

}  // namespace

std::optional<QImage> pdfPage(std::span<const std::uint8_t> bytes, int maxPixels, const Stop& stop) {
    if (bytes.empty() || maxPixels < 1 || stop.requested()) return std::nullopt;
    static std::once_flag quiet;
    std::call_once(quiet, [] { Poppler::setDebugErrorFunction(&ignorePopplerMessages, QVariant()); });
    // Poppler copies the bytes it is given.
    const QByteArray data =
        QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    const std::unique_ptr<Poppler::Document> document = Poppler::Document::loadFromData(data);
    // A document that needs a password gives nothing before it is unlocked: no page may be touched.
    if (!document || document->isLocked() || document->numPages() < 1) return std::nullopt;
    document->setRenderHint(Poppler::Document::Antialiasing);
    document->setRenderHint(Poppler::Document::TextAntialiasing);
    const std::unique_ptr<Poppler::Page> page = document->page(0);
    if (!page) return std::nullopt;
    const QSizeF points = page->pageSizeF();
    const double longer = std::max(points.width(), points.height());
    if (!(longer > 0)) return std::nullopt;
    // Points are 1/72 inch: this resolution puts the page's longer side on maxPixels.
    const double dpi = 72.0 * maxPixels / longer;
    if (stop.requested()) return std::nullopt;
    QImage image = page->renderToImage(dpi, dpi, -1, -1, -1, -1, Poppler::Page::Rotate0, nullptr, nullptr,
                                       &renderingStopped, QVariant::fromValue(reinterpret_cast<quintptr>(&stop)));
    // A page given up comes back drawn in part.
    if (image.isNull() || stop.requested()) return std::nullopt;
    if (image.width() > maxPixels || image.height() > maxPixels)
        image = image.scaled(maxPixels, maxPixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

}  // namespace tessora::PreviewMaker
