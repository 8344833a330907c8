// A desktop module of another build: its entry table has another interface number, and no entries.
#include "cli/desktop_module.h"

namespace {
constexpr tessora::DesktopModule kStale{tessora::kDesktopModuleInterface + 1, nullptr, nullptr, nullptr};
}

extern "C" const tessora::DesktopModule* tessora_desktop_module() { return &kStale; }
