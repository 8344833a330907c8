#include <algorithm>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop.h"
#include "cli/cli.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // The mode is chosen by its option however it is written ("--snapshot FILE", "--snapshot=FILE").
    auto given = [&](std::string_view option) {
        return std::any_of(args.begin() + 1, args.end(), [option](const std::string& arg) {
            return arg == option || (arg.starts_with(option) && arg.size() > option.size() && arg[option.size()] == '=');
        });
    };
    if (given("--snapshot")) return tessora::runSnapshot(args);
    // The help and the version are the command line's, whatever mode was asked.
    if (given("--cli") || given("--help") || given("--version")) return tessora::cli::runProcess(args);
    // In a terminal without a desktop session the window cannot open: say how to use the command line.
    if (!tessora::desktopAvailable()) {
        std::cout << tessora::cli::usageLine() << std::endl;
        return 2;
    }
    return tessora::runDesktop(argc, argv);
}
