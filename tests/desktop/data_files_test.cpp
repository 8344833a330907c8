/*
 * Checks the desktop entry and the icons in the source data folder, and that the icons compiled
 * into the program match them. The desktop entry is read by a small parser and then handed to an
 * external validator if there is one. The icon tests need a QGuiApplication, which application()
 * creates once and shares. Symbols are compared in both directions, so a file missing from or left
 * over in the resource is noticed.
 */
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QSvgRenderer>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "app/app_resources.h"
#include "support/test_files.h"

namespace tessora {
namespace {

// The folder comes from a macro that the build has to define, so the tests do not depend on the
// working directory.
const std::filesystem::path kData = TESSORA_SOURCE_DATA;

// The platform has to be chosen before QGuiApplication is constructed, because its constructor
// loads the platform plugin. A value already set in the environment wins. argc and argv are static
// because Qt keeps referring to them for as long as the application object lives.
QGuiApplication& application() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "data_files_test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return app;
}

// The keys of the [Desktop Entry] group.
std::map<std::string, std::string> desktopEntry(const std::filesystem::path& path) {
    std::map<std::string, std::string> keys;
    std::ifstream in(path);
    std::string line;
    bool inEntry = false;
    while (std::getline(in, line)) {
        // A group header switches collecting on or off, so keys of a later group cannot overwrite
        // those of the main one.
        if (line.starts_with("[")) inEntry = line == "[Desktop Entry]";
        auto eq = line.find('=');
        // Splitting at the first '=' leaves any later '=' in the value. A key that appears twice
        // keeps its last value.
        if (inEntry && eq != std::string::npos) keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

TEST(DesktopEntry, PassesTheValidatorAndStartsTessora) {
    const auto path = kData / "tessora.desktop";
    // Not const, because operator[] inserts an empty string for a missing key; the comparison then
    // fails with a readable message.
    auto keys = desktopEntry(path);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Tessora");
    EXPECT_EQ(keys["Exec"], "tessora");
    EXPECT_EQ(keys["Icon"], "tessora");
    EXPECT_EQ(keys["Terminal"], "false");
    EXPECT_EQ(keys["Categories"], "Utility;System;");
    // The icon name resolves to the installed scalable icon.
    EXPECT_TRUE(std::filesystem::exists(kData / "icons" / (keys["Icon"] + ".svg")));

    const char* validator = "/usr/bin/desktop-file-validate";
    // The skip comes after the key checks, so those still count on a machine without the
    // validator.
    if (!testing::toolInstalled(validator)) GTEST_SKIP() << "desktop-file-validate is not installed";
    std::string command = std::string(validator) + " " + testing::shellQuoted(path.string()) + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST(Icons, EverySvgFileParses) {
    application();
    int count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(kData / "icons")) {
        if (entry.path().extension() != ".svg") continue;
        ++count;
        QSvgRenderer renderer(QString::fromStdString(entry.path().string()));
        EXPECT_TRUE(renderer.isValid()) << entry.path();
        EXPECT_FALSE(renderer.defaultSize().isEmpty()) << entry.path();
    }
    // Without this, an empty icons folder would pass, as the loop would have checked nothing.
    EXPECT_GT(count, 0);
}

TEST(Icons, TheResourceHoldsEverySymbolTheWindowsName) {
    application();
    initAppResources();
    // The symbols the windows and the disk list name, and the category symbols of the file filter.
    const char* named[] = {"sdcard.fill",
                           "sdcard",
                           "externaldrive",
                           "doc",
                           "folder",
                           "arrow.clockwise",
                           "largecircle.fill.circle",
                           "circle",
                           "checkmark.circle.fill",
                           "magnifyingglass",
                           "photo",
                           "video",
                           "audio",
                           "document",
                           "exclamationmark.triangle"};
    for (const char* name : named) {
        QSvgRenderer renderer(symbolPath(name));
        EXPECT_TRUE(renderer.isValid()) << name;
    }
    EXPECT_TRUE(QSvgRenderer(QStringLiteral(":/icons/tessora.svg")).isValid());

    // The resource and the symbols folder hold the same files, byte for byte.
    std::set<std::string> inFolder;
    for (const auto& entry : std::filesystem::directory_iterator(kData / "icons" / "symbols")) {
        const std::string name = entry.path().filename().string();
        inFolder.insert(name);
        QFile resource(QStringLiteral(":/icons/symbols/") + QString::fromStdString(name));
        // Stops the test at a file the resource lacks, as there would be nothing to compare.
        ASSERT_TRUE(resource.open(QIODevice::ReadOnly)) << name;
        auto bytes = testing::readFile(entry.path());
        EXPECT_EQ(resource.readAll(),
                  QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())))
            << name;
    }
    std::set<std::string> inResource;
    // The iterator yields full paths such as ":/icons/symbols/doc.svg"; the last section,
    // "doc.svg", is what compares with the folder's file names.
    QDirIterator it(QStringLiteral(":/icons/symbols"));
    while (it.hasNext()) inResource.insert(it.next().section('/', -1).toStdString());
    // The loop over the folder has shown that its files are in the resource; equality also rules
    // out extra ones there.
    EXPECT_EQ(inResource, inFolder);
}

}  // namespace
}  // namespace tessora
