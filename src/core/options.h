#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessora {

/// An option of the program: its name ("--out") and whether a value follows it.
struct OptionSpec {
    std::string_view name;
    bool takesValue = false;
};

/// Every option of the program: the command line's, the snapshot mode's and the window's.
std::span<const OptionSpec> programOptions();

/// A command line read against a table of options. A value is given as "--name value" or "--name=value";
/// the first occurrence of an option decides. An argument that starts with "-" and is no option, an
/// option without its value and a value given to an option that takes none are not understood: they are
/// kept, as sentences in the run's language, in `problems`. Other arguments are kept apart as operands.
class CommandLine {
public:
    /// `args` is the whole argument list, the program's name first.
    explicit CommandLine(const std::vector<std::string>& args, std::span<const OptionSpec> known = programOptions());

    /// Whether the option `name` was given (with its value, when it takes one).
    bool has(std::string_view name) const;
    /// The value of the option `name`; none when it was not given.
    std::optional<std::string> value(std::string_view name) const;
    /// What was not understood, one sentence an argument, in the order given.
    const std::vector<std::string>& problems() const { return problems_; }
    /// The arguments that are neither options nor their values.
    const std::vector<std::string>& operands() const { return operands_; }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> given_;
    std::vector<std::string> problems_;
    std::vector<std::string> operands_;
};

}  // namespace tessora
