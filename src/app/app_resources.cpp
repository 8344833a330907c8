#include "app/app_resources.h"

#include <QtCore/qglobal.h>

// Q_INIT_RESOURCE must be used outside any namespace.
static void initResourcesOnce() { Q_INIT_RESOURCE(resources); }

namespace tessora {

void initAppResources() { initResourcesOnce(); }

QString symbolPath(std::string_view name) {
    return QStringLiteral(":/icons/symbols/") + QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) +
           QStringLiteral(".svg");
}

}  // namespace tessora
