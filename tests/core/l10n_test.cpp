/*
 * Checks how the interface language is decided and what follows from it. A setting is read from
 * text, a preferred language comes from environment variables, and the decision combines the two
 * into Italian or not, which then selects strings and the locale. The environment tests clear the
 * real variables first and restore them afterwards, and the chooser test switches a process-wide
 * override that it leaves on English. A small test of the cancel flag is included.
 */
#include "core/l10n.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/cancel_flag.h"
#include "core/errors.h"

namespace tessora {
namespace {

TEST(L10nDecision, SettingWinsOverPreferredLanguage) {
    struct Case {
        std::optional<std::string_view> setting;
        std::string_view preferred;
        bool italian;
    };
    // The settings "it" and "en" decide alone, whatever the preferred language. Without a setting,
    // or with "system", an Italian preference counts in either spelling, it-IT or it_IT.UTF-8.
    // Upper-case "IT" is not taken as Italian, and "fr" with "de" ends up English.
    const Case cases[] = {
        {"en", "it-IT", false},        {"it", "en-US", true},
        {std::nullopt, "it-IT", true}, {std::nullopt, "it_IT.UTF-8", true},
        {"system", "it", true},        {"", "en_GB", false},
        {std::nullopt, "", false},     {"fr", "de", false},
        {"IT", "en", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(L10n::decide(c.setting, c.preferred), c.italian)
            << (c.setting ? std::string(*c.setting) : "<none>") << " / " << c.preferred;
}

TEST(L10nSettingsFile, ReadsTheLanguageLine) {
    EXPECT_EQ(L10n::languageSettingFromText("language=it\n"), "it");
    // The comment line is passed over, and the spaces around key and value are trimmed along with
    // the carriage return.
    EXPECT_EQ(L10n::languageSettingFromText("# comment\n  language = en \r\nother=1\n"), "en");
    EXPECT_EQ(L10n::languageSettingFromText("other=1\n"), std::nullopt);
    EXPECT_EQ(L10n::languageSettingFromText(""), std::nullopt);
}

// Unsets the listed variables for its lifetime and then puts them back, so results do not depend
// on the machine running the tests. A test that sets another variable must add it to kNames, or
// the change outlives the test.
class EnvironmentGuard {
public:
    EnvironmentGuard() {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            // Keeps a copy, since the pointer may not survive unsetenv(). An empty optional means
            // unset, which stays distinct from set to an empty string.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    ~EnvironmentGuard() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
    }

private:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "XDG_CONFIG_HOME", "HOME"};
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(L10nEnvironment, FirstPreferredLanguageFollowsThePosixOrder) {
    EnvironmentGuard guard;
    EXPECT_EQ(L10n::preferredLanguageFromEnvironment(), "en");
    ::setenv("LANG", "it_IT.UTF-8", 1);
    EXPECT_EQ(L10n::preferredLanguageFromEnvironment(), "it_IT.UTF-8");
    ::setenv("LC_ALL", "C", 1);
    // "C" in LC_ALL overrides LANG and means English; the search does not go on to the Italian
    // value still in LANG.
    EXPECT_EQ(L10n::preferredLanguageFromEnvironment(), "en");
    ::setenv("LANGUAGE", "it:en", 1);
    // LANGUAGE comes before LC_ALL, and the first entry of its colon-separated list is used.
    EXPECT_EQ(L10n::preferredLanguageFromEnvironment(), "it");
    ::setenv("LANGUAGE", "", 1);
    ::setenv("LC_ALL", "POSIX", 1);
    // An empty LANGUAGE is passed over, and "POSIX" acts like "C": LANG is still Italian here, yet
    // English is the answer.
    EXPECT_EQ(L10n::preferredLanguageFromEnvironment(), "en");
}

TEST(L10nEnvironment, SettingsFileLivesUnderTheConfigFolder) {
    EnvironmentGuard guard;
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(L10n::settingsFilePath(), "/cfg/tessora/settings.conf");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(L10n::settingsFilePath(), "/home/u/.config/tessora/settings.conf");
    // A relative or empty XDG_CONFIG_HOME is not a configuration folder: the home folder's one is used.
    for (const char* value : {"cfg", "./cfg", ""}) {
        ::setenv("XDG_CONFIG_HOME", value, 1);
        EXPECT_EQ(L10n::settingsFilePath(), "/home/u/.config/tessora/settings.conf") << value;
    }
}

TEST(L10nChooser, PicksByTheDecisionAndGivesTheLocale) {
    L10n::overrideLanguage(true);
    EXPECT_EQ(t("Operazione annullata.", "Operation cancelled."), "Operazione annullata.");
    EXPECT_EQ(L10n::locale(), "it_IT");
    EXPECT_EQ(RecoveryError::cancelled().description(), "Operazione annullata.");
    L10n::overrideLanguage(false);
    EXPECT_EQ(t("Operazione annullata.", "Operation cancelled."), "Operation cancelled.");
    EXPECT_EQ(L10n::locale(), "en_US");
    EXPECT_TRUE(RecoveryError::cancelled().isCancelled());
    // A failure's text is passed through unchanged, unlike the cancellation text, which follows
    // the language.
    EXPECT_EQ(RecoveryError::failed("x").description(), "x");
}

TEST(CancelFlag, StartsClearAndStaysSet) {
    CancelFlag flag;
    EXPECT_FALSE(flag.isCancelled());
    flag.cancel();
    // Cancelling twice is allowed and changes nothing.
    flag.cancel();
    EXPECT_TRUE(flag.isCancelled());
}

}  // namespace
}  // namespace tessora
