#pragma once

#include <QApplication>

namespace tessora::testing {

/// The one application object of a widget test program, on the offscreen platform unless the
/// environment names another. Never destroyed: Qt Test's input devices would otherwise outlive it.
inline QApplication& offscreenApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "tessora-test";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace tessora::testing
