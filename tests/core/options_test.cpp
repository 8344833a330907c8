#include "core/options.h"

#include <gtest/gtest.h>

#include "core/l10n.h"

namespace tessora {
namespace {

class Options : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
};

TEST_F(Options, ValuesComeAfterTheNameOrAfterAnEqualsSignAndTheFirstOccurrenceDecides) {
    const CommandLine line({"tessora", "--cli", "--out", "a", "--image=card.img", "--out=b", "--filter=", "--quiet",
                            "--previews", "-dir"});
    EXPECT_TRUE(line.problems().empty()) << ::testing::PrintToString(line.problems());
    EXPECT_TRUE(line.has("--cli"));
    EXPECT_TRUE(line.has("--quiet"));
    EXPECT_FALSE(line.has("--help"));
    EXPECT_EQ(line.value("--out"), "a");
    EXPECT_EQ(line.value("--image"), "card.img");
    EXPECT_EQ(line.value("--filter"), "");  // given, and empty
    EXPECT_EQ(line.value("--previews"), "-dir");  // a value may start with a dash when it is no option
    EXPECT_EQ(line.value("--device"), std::nullopt);
    EXPECT_EQ(line.value("--cli"), std::nullopt);  // takes no value
    EXPECT_TRUE(line.operands().empty());
}

TEST_F(Options, WhatIsNotUnderstoodIsKeptInOrder) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> problems;
        std::vector<std::string> operands;
    };
    const Case cases[] = {
        {{"tessora", "--outt", "rec"}, {"unknown option: --outt"}, {"rec"}},
        {{"tessora", "-o", "rec", "--output=rec"}, {"unknown option: -o", "unknown option: --output"}, {"rec"}},
        {{"tessora", "--max-files=2", "--quiet=1"}, {"--quiet takes no value"}, {}},
        {{"tessora", "--image"}, {"--image needs a value"}, {}},
        // The next argument is an option: the value was forgotten, and the option after it still counts.
        {{"tessora", "--image", "--out", "rec"}, {"--image needs a value"}, {}},
        {{"tessora", "--image", "--out=rec"}, {"--image needs a value"}, {}},
        {{"tessora", "card.img", "-"}, {}, {"card.img", "-"}},
        {{"tessora", "--cli=yes", "---", "-"}, {"--cli takes no value", "unknown option: ---"}, {"-"}},
    };
    for (const Case& c : cases) {
        const CommandLine line(c.args);
        EXPECT_EQ(line.problems(), c.problems) << ::testing::PrintToString(c.args);
        EXPECT_EQ(line.operands(), c.operands) << ::testing::PrintToString(c.args);
    }
    EXPECT_EQ(CommandLine({"tessora", "--image", "--out", "rec"}).value("--out"), "rec");
    EXPECT_FALSE(CommandLine({"tessora", "--image"}).has("--image"));
}

TEST_F(Options, ProblemsInItalian) {
    L10n::overrideLanguage(true);
    EXPECT_EQ(CommandLine({"tessora", "--outt", "--out"}).problems(),
              (std::vector<std::string>{"opzione sconosciuta: --outt", "--out richiede un valore"}));
    L10n::overrideLanguage(false);
}

}  // namespace
}  // namespace tessora
