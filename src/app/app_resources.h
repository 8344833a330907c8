#pragma once

#include <QString>
#include <string_view>

namespace tessora {

/// Registers the application's icons with Qt's resource system; call once before using them (the
/// resources live in a static library, where nothing else would pull them in).
void initAppResources();

/// The resource path of the symbol named `name` ("sdcard", "folder", "checkmark.circle.fill"...).
QString symbolPath(std::string_view name);

}  // namespace tessora
