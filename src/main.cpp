#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "app/desktop.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto given = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
    if (given("--snapshot")) return tessora::runSnapshot(args);
    if (given("--cli")) return tessora::cli::runProcess(args);
    // In a terminal without a desktop session the window cannot open: say how to use the command line.
    if (!tessora::desktopAvailable()) {
        std::cout << tessora::cli::usageLine() << std::endl;
        return 2;
    }
    return tessora::runDesktop(argc, argv);
}
