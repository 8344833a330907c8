#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "core/block_reader.h"
#include "core/cancel_flag.h"
#include "core/records.h"

// The window, the snapshot mode and the preview writer live in a module of their own (tessora-desktop.so),
// loaded with dlopen only when one of them is used, so that the command line starts without Qt and the
// decoder libraries. Both sides are built together by the same compiler: the table passes C++ types.

namespace tessora {

/// What the module offers: its entries, as the module's tessora_desktop_module() hands them out.
struct DesktopModule {
    /// The table's layout and the types it passes; a module of another layout is refused.
    int interface;
    /// The desktop application; its exit status.
    int (*runDesktop)(int argc, char** argv);
    /// The snapshot mode on the full argument list; its exit status.
    int (*runSnapshot)(const std::vector<std::string>& args);
    /// cli::writePreviews' work, in the language `italian` chooses.
    bool (*writePreviews)(const std::vector<CarvedFile>& files, const std::shared_ptr<const BlockReader>& reader,
                          const std::string& folder, std::ostream& out, bool italian, const CancelFlag* cancel);
};

/// Raised by one whenever the table or a type it passes changes.
inline constexpr int kDesktopModuleInterface = 2;

/// The module's file name, and the symbol of its entry.
inline constexpr const char* kDesktopModuleFile = "tessora-desktop.so";
inline constexpr const char* kDesktopModuleEntry = "tessora_desktop_module";

/// The module of this executable, loaded at the first call: beside the executable (the build tree), else
/// where the installation puts it relative to the executable's folder; never from the working folder or a
/// variable of the environment. Null when it cannot be loaded, with the reason (dlerror()'s text) in
/// `problem`.
const DesktopModule* loadDesktopModule(std::string& problem);

}  // namespace tessora

/// The module's one exported function.
extern "C" const tessora::DesktopModule* tessora_desktop_module();
