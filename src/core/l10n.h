#pragma once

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
/// Path of the per-user settings file: $XDG_CONFIG_HOME/tessora/settings.conf, else ~/.config/...
std::string settingsFilePath();
/// First preferred language from LANGUAGE, LC_ALL, LC_MESSAGES, LANG; "en" for empty, C or POSIX.
std::string preferredLanguageFromEnvironment();

/// Replaces the decision for the rest of the process (tests and tools that pin a language).
void overrideLanguage(bool italian);

}  // namespace L10n

/// The Italian text when the run is Italian, else the English one.
inline std::string t(std::string_view it, std::string_view en) {
    return std::string(L10n::isItalian() ? it : en);
}

}  // namespace tessora
