#include "filesystems/name_inference.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

#include "core/l10n.h"
#include "core/text.h"
#include "core/units.h"

namespace tessora {
namespace {

struct Member {
    std::int64_t number = 0;
    std::int64_t cluster = 0;
};

// The cluster at which a byte offset lies under `geometry`; none before the data area or for a
// geometry no volume has.
std::optional<std::int64_t> clusterAt(std::int64_t offset, const Geometry& geometry) {
    if (geometry.shift < 0 || geometry.shift > 62) return std::nullopt;
    const std::int64_t relative = offset / kSectorSize - geometry.dataStart;
    if (relative < 0) return std::nullopt;
    return (relative >> geometry.shift) + 2;
}

// The step in clusters per number of a series, when every member keeps to it; none otherwise.
std::optional<std::int64_t> clustersPerNumber(std::vector<Member>& members) {
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.number < b.number; });
    const Member& first = members[0];
    const std::int64_t dn = members[1].number - first.number;
    const std::int64_t dc = members[1].cluster - first.cluster;
    if (dn < 1 || dc < 1 || dc % dn != 0) return std::nullopt;
    const std::int64_t k = dc / dn;
    for (const Member& m : members) {
        std::int64_t expected = 0;
        if (__builtin_mul_overflow(k, m.number - first.number, &expected) ||
            __builtin_add_overflow(expected, first.cluster, &expected) || expected != m.cluster)
            return std::nullopt;
    }
    return k;
}

}  // namespace

std::optional<std::pair<Series, std::int64_t>> seriesOf(const std::string& name) {
    // The extension follows the last dot, unless that dot opens the name (".hidden").
    const auto dot = name.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot != 0;
    const std::string base = hasExtension ? name.substr(0, dot) : name;
    std::size_t digits = 0;
    while (digits < base.size() && base[base.size() - 1 - digits] >= '0' && base[base.size() - 1 - digits] <= '9')
        ++digits;
    if (digits < 1 || digits > static_cast<std::size_t>(kMaxSeriesDigits)) return std::nullopt;
    std::int64_t number = 0;
    for (std::size_t i = base.size() - digits; i < base.size(); ++i) number = number * 10 + (base[i] - '0');
    Series series{base.substr(0, base.size() - digits), static_cast<int>(digits),
                  hasExtension ? name.substr(dot + 1) : std::string()};
    return std::pair{std::move(series), number};
}

int inferNames(std::vector<CarvedFile>& files, const std::map<std::size_t, std::size_t>& chosen,
               const std::vector<DirEntry>& entries, const Geometry& geometry,
               const std::function<void(const std::string&)>& log) {
    if (geometry.shift < 0 || geometry.shift > 62) return 0;
    std::map<Series, std::vector<Member>> series;
    for (const auto& [f, e] : chosen) {
        if (f >= files.size() || e >= entries.size()) continue;
        auto found = seriesOf(entries[e].name);
        const auto cluster = clusterAt(files[f].offset, geometry);
        if (!found || !cluster) continue;
        series[std::move(found->first)].push_back({found->second, *cluster});
    }

    std::unordered_set<std::string> usedNames;
    for (const CarvedFile& file : files)
        if (file.originalName) usedNames.insert(asciiLower(*file.originalName));

    const std::int64_t clusterSectors = std::int64_t{1} << geometry.shift;
    int count = 0;
    for (auto& [s, members] : series) {
        if (members.size() < kMinSeriesMembers) continue;
        const auto k = clustersPerNumber(members);
        if (!k) continue;
        const std::int64_t num0 = members[0].number;
        const std::int64_t c0 = members[0].cluster;
        const std::string ext = asciiLower(s.ext);
        for (CarvedFile& g : files) {
            if (g.originalName || asciiLower(g.ext) != ext) continue;
            const std::int64_t relative = g.offset / kSectorSize - geometry.dataStart;
            if (relative < 0 || relative % clusterSectors != 0) continue;  // not at a cluster's start
            const std::int64_t d = ((relative >> geometry.shift) + 2) - c0;
            if (d % *k != 0) continue;
            std::int64_t n = 0;
            if (__builtin_add_overflow(num0, d / *k, &n) || n < 0) continue;
            const std::string text = std::to_string(n);
            if (text.size() > static_cast<std::size_t>(s.digits)) continue;
            std::string name = s.prefix + std::string(static_cast<std::size_t>(s.digits) - text.size(), '0') + text;
            if (!s.ext.empty()) name += "." + s.ext;
            if (!usedNames.insert(asciiLower(name)).second) continue;
            g.originalName = std::move(name);
            g.nameSource = CarvedFile::NameSource::inferred;
            ++count;
        }
    }
    if (count >= 1) {
        const std::string n = std::to_string(count);
        log(t("Nomi dedotti dalla numerazione dei file: " + n + ".", "Names inferred from file numbering: " + n + "."));
    }
    return count;
}

}  // namespace tessora
