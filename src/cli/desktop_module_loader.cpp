#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "cli/desktop_module.h"

#ifndef TESSORA_MODULE_FROM_BINDIR
#error "TESSORA_MODULE_FROM_BINDIR: the module's installed folder relative to the executable's, set by CMake"
#endif

namespace tessora {

namespace {

struct Loaded {
    const DesktopModule* module = nullptr;
    std::string problem;
};

/// dlerror()'s text, or `fallback` when it has none.
std::string dlProblem(const std::string& fallback) {
    const char* text = dlerror();
    return text ? std::string(text) : fallback;
}

Loaded load() {
    std::error_code error;
    // The executable itself, whatever link or working folder it was started through.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {nullptr, "/proc/self/exe: " + error.message()};
    const std::filesystem::path folder = self.parent_path();
    // The build tree keeps the module beside the executable; an installation in its own library folder.
    const std::filesystem::path candidates[] = {
        folder / kDesktopModuleFile,
        (folder / TESSORA_MODULE_FROM_BINDIR / kDesktopModuleFile).lexically_normal(),
    };
    std::filesystem::path chosen = candidates[1];
    for (const auto& candidate : candidates) {
        if (std::filesystem::exists(candidate, error)) {
            chosen = candidate;
            break;
        }
    }
    // With neither there, dlopen of the installed place says what is missing.
    void* handle = dlopen(chosen.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return {nullptr, dlProblem(chosen.string())};
    dlerror();
    using Entry = const DesktopModule* (*)();
    const auto entry = reinterpret_cast<Entry>(dlsym(handle, kDesktopModuleEntry));
    if (!entry) return {nullptr, dlProblem(chosen.string() + ": " + kDesktopModuleEntry + " not found")};
    const DesktopModule* module = entry();
    if (!module || module->interface != kDesktopModuleInterface)
        return {nullptr, chosen.string() + ": a module of another build (interface " +
                             std::to_string(module ? module->interface : 0) + ", wanted " +
                             std::to_string(kDesktopModuleInterface) + ")"};
    // Never closed: Qt's libraries and plug-ins stay loaded until the process ends.
    return {module, {}};
}

}  // namespace

const DesktopModule* loadDesktopModule(std::string& problem) {
    static const Loaded loaded = load();
    if (!loaded.module) problem = loaded.problem;
    return loaded.module;
}

}  // namespace tessora
