#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto given = [&](const char* option) { return std::find(args.begin(), args.end(), option) != args.end(); };
    if (!given("--snapshot") && given("--cli")) return tessora::cli::runProcess(args);
    std::cout << tessora::cli::usageLine() << std::endl;
    return 2;
}
