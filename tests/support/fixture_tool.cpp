/*
 * Runs an external program through the shell to make fixture files in a temporary folder, and
 * returns their bytes. make passes the output path as the last argument and discards standard
 * output, while stream redirects standard output into the file. Both end in run, which turns a
 * nonzero status into a nonfatal test failure and still reads the file.
 */
#include "support/fixture_tool.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace tessora::testing {

FixtureTool::FixtureTool(std::string command, std::string_view folderPrefix)
    : command_(std::move(command)), folder_(folderPrefix) {}

bool FixtureTool::installed() const { return toolInstalled(command_.substr(0, command_.find(' ')).c_str()); }

std::vector<std::uint8_t> FixtureTool::make(const std::string& arguments, const std::string& name) {
    // ImageMagick picks the written format from a prefix such as "BMP3:" before the file's path.
    const auto colon = name.find(':');
    // "BMP3:v3.bmp" splits into "BMP3:" and "v3.bmp"; only the second part is joined to the
    // folder.
    const std::string prefix = colon == std::string::npos ? "" : name.substr(0, colon + 1);
    const std::filesystem::path path = folder_ / name.substr(prefix.size());
    return run(command_ + " " + arguments + " " + shellQuoted(prefix + path.string()) + " > /dev/null", path);
}

std::vector<std::uint8_t> FixtureTool::stream(const std::string& arguments, const std::string& name) {
    const std::filesystem::path path = folder_ / name;
    return run(command_ + " " + arguments + " > " + shellQuoted(path.string()), path);
}

std::vector<std::uint8_t> FixtureTool::run(const std::string& command, const std::filesystem::path& output) {
    // Each run overwrites this file, so a failure message shows the errors of its own command
    // alone.
    const std::filesystem::path errors = folder_ / ".errors";
    const int status = std::system((command + " 2> " + shellQuoted(errors.string())).c_str());
    if (status != 0) {
        std::ifstream in(errors);
        ADD_FAILURE() << command << " failed (wait status " << status << "):\n"
                      << std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return readFile(output);
}

}  // namespace tessora::testing
