/*
 * Settles whether messages are Italian or English and keeps the answer for the process. The first
 * isItalian() call reads the settings file and the locale variables, and decide() combines them;
 * later calls only load the stored flag. The once-flag and the atomic are shared, so first use and
 * an override may come from different threads.
 */
#include "core/l10n.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/text.h"

namespace tessora::L10n {
namespace {

std::once_flag decisionOnce;
std::atomic<bool> italian{false};

// A settings line ends at its line feed; a carriage return before it is white space.
std::string_view trim(std::string_view s) { return trimmed(s, " \t\r"); }

bool decideFromSystem() {
    std::optional<std::string> setting;
    std::ifstream in(settingsFilePath());
    if (in) {
        std::stringstream text;
        text << in.rdbuf();
        setting = languageSettingFromText(text.str());
    }
    std::optional<std::string_view> view;
    // The view points into setting, which therefore has to live until decide() returns.
    if (setting) view = *setting;
    return decide(view, preferredLanguageFromEnvironment());
}

}  // namespace

bool decide(std::optional<std::string_view> languageSetting, std::string_view firstPreferredLanguage) {
    if (languageSetting == "it") return true;
    if (languageSetting == "en") return false;
    std::string_view first = firstPreferredLanguage.empty() ? std::string_view("en") : firstPreferredLanguage;
    // Only the language code counts: "it_IT.UTF-8" is cut to "it". A setting such as "system" ends
    // up here too.
    return first.substr(0, 2) == "it";
}

std::optional<std::string> languageSettingFromText(std::string_view text) {
    std::optional<std::string> value;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        auto eq = line.find('=');
        if (eq == std::string_view::npos || trim(line.substr(0, eq)) != "language") continue;
        // Reading goes on after a match, so the last language line wins.
        value = std::string(trim(line.substr(eq + 1)));
    }
    return value;
}

std::string settingsFilePath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::string base;
    // The base-directory rules call a relative XDG_CONFIG_HOME invalid: it would move with the working folder.
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        base = std::string(home ? home : "") + "/.config";
    }
    return base + "/tessora/settings.conf";
}

std::string preferredLanguageFromEnvironment() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (!value || !*value) continue;
        std::string_view v(value);
        // LANGUAGE may hold a priority list: "it:en" yields "it", while ":en" yields nothing and
        // the next variable is tried.
        if (std::string_view(name) == "LANGUAGE") v = v.substr(0, v.find(':'));
        if (v.empty()) continue;
        if (v == "C" || v == "POSIX" || v.starts_with("C.")) return "en";
        return std::string(v);
    }
    return "en";
}

bool isItalian() {
    std::call_once(decisionOnce, [] { italian.store(decideFromSystem()); });
    return italian.load();
}

void overrideLanguage(bool isItalianNow) {
    // Spends the once-flag with an empty call; otherwise a later first isItalian() would run the
    // system decision and overwrite the pinned language.
    std::call_once(decisionOnce, [] {});
    italian.store(isItalianNow);
}

std::string locale() { return isItalian() ? "it_IT" : "en_US"; }

}  // namespace tessora::L10n
