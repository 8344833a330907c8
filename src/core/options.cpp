/*
 * Reads the program's arguments in one left-to-right pass against a table of known options. The
 * constructor sorts each argument into given options, operands or problems, and has() and value()
 * then search the given options. Misunderstood arguments do not stop the pass, so one run can
 * report several problems.
 */
#include "core/options.h"

#include <algorithm>
#include <array>

#include "core/l10n.h"

namespace tessora {

namespace {

// Names include their dashes and are matched exactly. The flag decides whether the parser looks
// for a value, so a wrong one would shift how the following arguments are read.
constexpr std::array kProgramOptions = {
    OptionSpec{"--cli", false},         OptionSpec{"--image", true},        OptionSpec{"--device", true},
    OptionSpec{"--size", true},         OptionSpec{"--helper", true},       OptionSpec{"--save-image", true},
    OptionSpec{"--retries", true},      OptionSpec{"--list-devices", false}, OptionSpec{"--out", true},
    OptionSpec{"--max-files", true},    OptionSpec{"--types", true},        OptionSpec{"--min-size", true},
    OptionSpec{"--previews", true},     OptionSpec{"--hash-media", false},  OptionSpec{"--quiet", false},
    OptionSpec{"--snapshot", true},     OptionSpec{"--filter", true},       OptionSpec{"--help", false},
    OptionSpec{"--version", false},
};

const OptionSpec* find(std::span<const OptionSpec> known, std::string_view name) {
    const auto it = std::find_if(known.begin(), known.end(), [name](const OptionSpec& o) { return o.name == name; });
    return it == known.end() ? nullptr : &*it;
}

}  // namespace

std::span<const OptionSpec> programOptions() { return kProgramOptions; }

CommandLine::CommandLine(const std::vector<std::string>& args, std::span<const OptionSpec> known) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty argument and a lone "-" count as operands.
        if (arg.size() < 2 || arg.front() != '-') {
            operands_.push_back(arg);
            continue;
        }
        // Only the first "=" splits, so "--filter=a=b" has the value "a=b"; without one, substr
        // takes the whole argument.
        const std::size_t equals = arg.starts_with("--") ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const OptionSpec* option = find(known, name);
        if (option == nullptr) {
            problems_.push_back(t("opzione sconosciuta: ", "unknown option: ") + name);
            continue;
        }
        std::optional<std::string> value;
        if (equals != std::string::npos) {
            if (!option->takesValue) {
                problems_.push_back(t(name + " non accetta un valore", name + " takes no value"));
                continue;
            }
            value = arg.substr(equals + 1);
        } else if (option->takesValue) {
            // The next argument is the value unless it is itself an option ("--image --out dir" lost the image).
            const bool next = i + 1 < args.size();
            const std::string_view following = next ? std::string_view(args[i + 1]) : std::string_view();
            const std::string_view followingName = following.substr(0, following.find('='));
            // An unknown name or a single-dash text such as "-5" is still accepted as the value.
            // On a problem `i` stays put, so the following option is read in its own turn.
            if (!next || (following.starts_with("--") && find(known, followingName) != nullptr)) {
                problems_.push_back(t(name + " richiede un valore", name + " needs a value"));
                continue;
            }
            value = args[++i];
        }
        // A repeated option is dropped only here, after its value was consumed, so that value does
        // not become an operand.
        if (!has(name)) given_.emplace_back(name, std::move(value));
    }
}

bool CommandLine::has(std::string_view name) const {
    return std::any_of(given_.begin(), given_.end(), [name](const auto& option) { return option.first == name; });
}

// A given option that takes no value also yields none; has() tells the two cases apart.
std::optional<std::string> CommandLine::value(std::string_view name) const {
    for (const auto& [given, value] : given_)
        if (given == name) return value;
    return std::nullopt;
}

}  // namespace tessora
