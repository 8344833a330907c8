#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessora {

/// The once-per-run choice between Italian and English.
namespace L10n {

/// True when messages are Italian; decided at first use from the setting and the preferred languages.
bool isItalian();
/// "it_IT" or "en_US".
std::string locale();

/// The decision rule: setting "it" or "en" wins; otherwise the first preferred language decides.
bool decide(std::optional<std::string_view> languageSetting, std::string_view firstPreferredLanguage);
/// The "language" value of a settings file's text (`language=system|it|en` lines), if any.
std::optional<std::string> languageSettingFromText(std::string_view settingsText);
/// Path of the per-user settings file: $XDG_CONFIG_HOME/tessora/settings.conf when that variable holds an
/// absolute path, else ~/.config/...
std::string settingsFilePath();
/// First preferred language from LANGUAGE, LC_ALL, LC_MESSAGES, LANG; "en" for empty, C or POSIX.
std::string preferredLanguageFromEnvironment();

/// Replaces the decision for the rest of the process (tests and tools that pin a language).
void overrideLanguage(bool italian);

}  // namespace L10n

/// The Italian text when the run is Italian, else the English one.
inline std::string t(std::string_view it, std::string_view en) { return std::string(L10n::isItalian() ? it : en); }

/// `one` when `count` is 1, else `many`: picks the singular of a counted noun and its agreement.
inline std::string_view plural(std::int64_t count, std::string_view one, std::string_view many) {
    return count == 1 ? one : many;
}

/// `count`, a space and the chosen language's noun phrase in singular or plural
/// ("1 elemento" / "3 items").
inline std::string counted(std::int64_t count, std::string_view itOne, std::string_view itMany, std::string_view enOne,
                           std::string_view enMany) {
    return std::to_string(count) + " " + t(plural(count, itOne, itMany), plural(count, enOne, enMany));
}

}  // namespace tessora
