#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "cli/desktop_module.h"
#include "core/l10n.h"

namespace {

/// Whether a desktop session is there to show windows on: a display, a Wayland display, or a platform
/// chosen in QT_QPA_PLATFORM. Read here, without loading the window's module.
bool desktopAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

/// The window's module, or null after its error line on the error output.
const tessora::DesktopModule* desktopModule() {
    std::string problem;
    const tessora::DesktopModule* module = tessora::loadDesktopModule(problem);
    if (!module)
        std::cerr << tessora::cli::errorLine(tessora::t("Impossibile caricare il modulo della finestra: ",
                                                        "Cannot load the window's module: ") +
                                             problem)
                  << std::endl;
    return module;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // The mode is chosen by its option however it is written ("--snapshot FILE", "--snapshot=FILE").
    auto given = [&](std::string_view option) {
        return std::any_of(args.begin() + 1, args.end(), [option](const std::string& arg) {
            return arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
        });
    };
    if (given("--snapshot")) {
        const tessora::DesktopModule* module = desktopModule();
        return module ? module->runSnapshot(args) : 1;
    }
    // The help and the version are the command line's, whatever mode was asked.
    if (given("--cli") || given("--help") || given("--version")) return tessora::cli::runProcess(args);
    // In a terminal without a desktop session the window cannot open: say how to use the command line.
    if (!desktopAvailable()) {
        std::cout << tessora::cli::usageLine() << std::endl;
        return 2;
    }
    const tessora::DesktopModule* module = desktopModule();
    return module ? module->runDesktop(argc, argv) : 1;
}
