/*
 * Recovers names from the running numbers at their ends, in two separate steps that share seriesOf
 * as their parser. restoreFirstLetters works on directory entries and compares a damaged name with
 * its neighbours. inferNames works on carved files: the names and clusters of already matched
 * files form series, a series with a fixed cluster step predicts numbers from positions, and the
 * remaining series fill gaps by counting files in media order. The second pass reads names the
 * first one gave, and both reserve names in one set, so their order matters.
 */
#include "filesystems/name_inference.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <tuple>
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
    // A negative shift is undefined, and 62 is the largest for which the cluster size, 1 << shift,
    // still fits a signed 64-bit number.
    if (geometry.shift < 0 || geometry.shift > 62) return std::nullopt;
    const std::int64_t relative = offset / kSectorSize - geometry.dataStart;
    if (relative < 0) return std::nullopt;
    // Cluster numbers start at 2. With shift 3, sector 80 of the data area gives (80 >> 3) + 2 =
    // 12, and so do sectors 81 to 87.
    return (relative >> geometry.shift) + 2;
}

// The step in clusters per number of a series, when every member keeps to it; none otherwise.
std::optional<std::int64_t> clustersPerNumber(std::vector<Member>& members) {
    // The caller's vector is sorted in place, and inferNames relies on it: members[0] has the
    // lowest number afterwards. At least two members are required here, which the caller's
    // kMinSeriesMembers test ensures.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.number < b.number; });
    const Member& first = members[0];
    const std::int64_t dn = members[1].number - first.number;
    const std::int64_t dc = members[1].cluster - first.cluster;
    // Two equal numbers, clusters that do not rise, or a fractional step rule the series out.
    // Numbers 1, 2, 4 at clusters 10, 15, 25 give k = 5, and the last is confirmed by 5 * 3 + 10 =
    // 25.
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
    // Twelve digits fit easily in 64 bits, so the sum below cannot overflow.
    if (digits < 1 || digits > static_cast<std::size_t>(kMaxSeriesDigits)) return std::nullopt;
    std::int64_t number = 0;
    for (std::size_t i = base.size() - digits; i < base.size(); ++i) number = number * 10 + (base[i] - '0');
    Series series{base.substr(0, base.size() - digits), static_cast<int>(digits),
                  hasExtension ? name.substr(dot + 1) : std::string()};
    // "IMG_0012.JPG" gives prefix "IMG_", 4 digits, extension "JPG" and number 12. The digit count
    // is part of the series, so "A9" and "A10" belong to different ones.
    return std::pair{std::move(series), number};
}

int restoreFirstLetters(std::vector<DirEntry>& entries) {
    // A name whose first letter is known: live, or deleted with a long name or a letter restored.
    const auto whole = [](const DirEntry& e) { return !e.firstLetterLost && !e.exfat; };
    // Series compared without the first letter and letter case.
    const auto tail = [](const Series& s) {
        // substr(1) throws on an empty prefix, so each use comes after a test that the prefix is
        // not empty.
        return std::tuple{asciiLower(s.prefix.substr(1)), s.digits, asciiLower(s.ext)};
    };
    int restored = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        DirEntry& lost = entries[i];
        if (!lost.firstLetterLost || lost.name.size() < 2) continue;
        const auto mine = seriesOf(lost.name);
        if (!mine || mine->first.prefix.empty()) continue;
        // The nearest whole names on each side, in the same stretch of directory sectors.
        std::optional<std::pair<Series, std::int64_t>> sides[2];
        for (int side = 0; side < 2; ++side) {
            // The condition itself moves k, backwards for side 0 and forwards for side 1, so entry
            // i is not compared with itself. An entry restored earlier in this run counts as
            // whole, so a repaired name can support the next one.
            for (std::size_t k = i; side == 0 ? k-- > 0 : ++k < entries.size();) {
                const DirEntry& other = entries[k];
                if (std::abs(other.sector - lost.sector) > kNeighbourSectors) break;
                if (!whole(other)) continue;
                // The search ends at the first whole name even when it has no number: that side
                // then stays empty and the other side alone decides.
                sides[side] = seriesOf(other.name);
                break;
            }
        }
        if (!sides[0] && !sides[1]) continue;
        std::optional<char> letter;
        bool agree = true;
        for (int side = 0; side < 2; ++side) {
            const auto& s = sides[side];
            if (!s) continue;
            const std::int64_t n = mine->second;
            const bool ordered = side == 0 ? s->second < n : n < s->second;
            if (s->first.prefix.empty() || tail(s->first) != tail(mine->first) || !ordered) {
                agree = false;
                break;
            }
            const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(s->first.prefix[0])));
            if (letter && *letter != c) agree = false;
            letter = c;
        }
        if (!agree || !letter) continue;
        // The shown name keeps its own case: a lower-case name gets a lower-case letter.
        const bool lower = std::islower(static_cast<unsigned char>(lost.name[1])) != 0;
        lost.name[0] = lower ? static_cast<char>(std::tolower(static_cast<unsigned char>(*letter))) : *letter;
        lost.firstLetterLost = false;
        lost.nameInferred = true;
        ++restored;
    }
    return restored;
}

int inferNames(std::vector<CarvedFile>& files, const std::map<std::size_t, std::size_t>& chosen,
               const std::vector<DirEntry>& entries, const Geometry& geometry,
               const std::function<void(const std::string&)>& log, int alreadyInferred) {
    if (geometry.shift < 0 || geometry.shift > 62) return 0;
    std::map<Series, std::vector<Member>> series;
    for (const auto& [f, e] : chosen) {
        if (f >= files.size() || e >= entries.size()) continue;
        auto found = seriesOf(entries[e].name);
        const auto cluster = clusterAt(files[f].offset, geometry);
        if (!found || !cluster) continue;
        series[std::move(found->first)].push_back({found->second, *cluster});
    }

    // Lower-case forms of the names in use; names given below are added too, so neither pass can
    // hand out one twice.
    std::unordered_set<std::string> usedNames;
    for (const CarvedFile& file : files)
        if (file.originalName) usedNames.insert(asciiLower(*file.originalName));

    const std::int64_t clusterSectors = std::int64_t{1} << geometry.shift;
    const auto atClusterStart = [&](const CarvedFile& g) {
        const std::int64_t relative = g.offset / kSectorSize - geometry.dataStart;
        return relative >= 0 && relative % clusterSectors == 0;
    };
    // The name of number `n` in series `s`; none when the number needs more digits.
    const auto nameFor = [](const Series& s, std::int64_t n) -> std::optional<std::string> {
        const std::string text = std::to_string(n);
        // A number wider than the series has no name in it: with 3 digits, 7 becomes "007" and
        // 1000 gives none.
        if (n < 0 || text.size() > static_cast<std::size_t>(s.digits)) return std::nullopt;
        std::string name = s.prefix + std::string(static_cast<std::size_t>(s.digits) - text.size(), '0') + text;
        if (!s.ext.empty()) name += "." + s.ext;
        return name;
    };
    int count = 0;
    std::vector<const Series*> unsteady;  // series whose clusters keep no fixed step per number
    for (auto& [s, members] : series) {
        // Too few members also count as unsteady: such a series cannot predict a position but can
        // still bound a gap in the second pass.
        const auto k = members.size() >= kMinSeriesMembers ? clustersPerNumber(members) : std::nullopt;
        if (!k) {
            unsteady.push_back(&s);
            continue;
        }
        const std::int64_t num0 = members[0].number;
        const std::int64_t c0 = members[0].cluster;
        const std::string ext = asciiLower(s.ext);
        for (CarvedFile& g : files) {
            if (g.originalName || asciiLower(g.ext) != ext) continue;
            const std::int64_t relative = g.offset / kSectorSize - geometry.dataStart;
            if (relative < 0 || relative % clusterSectors != 0) continue;  // not at a cluster's start
            // d is negative for files before the lowest known member. With number 10 at cluster
            // 100 and k = 5, cluster 90 gives d = -10 and number 8; cluster 92 gives -8, no
            // multiple of 5, and is skipped.
            const std::int64_t d = ((relative >> geometry.shift) + 2) - c0;
            if (d % *k != 0) continue;
            std::int64_t n = 0;
            if (__builtin_add_overflow(num0, d / *k, &n) || n < 0) continue;
            auto name = nameFor(s, n);
            if (!name || !usedNames.insert(asciiLower(*name)).second) continue;
            g.originalName = std::move(*name);
            g.nameSource = CarvedFile::NameSource::inferred;
            ++count;
        }
    }

    // Where the clusters keep no step (photos of many sizes), between two named members of a series,
    // in media order, as many unnamed files of its extension as the numbers missing between them: a
    // camera wrote them in that order.
    for (const Series* s : unsteady) {
        const std::string ext = asciiLower(s->ext);
        struct Slot {
            std::size_t file;
            std::optional<std::int64_t> number;  // none: unnamed
        };
        std::vector<Slot> slots;
        for (std::size_t f = 0; f < files.size(); ++f) {
            const CarvedFile& g = files[f];
            if (asciiLower(g.ext) != ext || !atClusterStart(g)) continue;
            if (!g.originalName) {
                slots.push_back({f, std::nullopt});
                continue;
            }
            // Names are parsed afresh from the files, so those inferred by the first pass take
            // part too.
            const auto found = seriesOf(*g.originalName);
            if (found && found->first == *s) {
                slots.push_back({f, found->second});
            } else {
                slots.push_back({f, -1});  // another name: it breaks the run
            }
        }
        std::sort(slots.begin(), slots.end(),
                  [&](const Slot& a, const Slot& b) { return files[a.file].offset < files[b.file].offset; });
        std::size_t from = 0;
        while (from < slots.size() && !(slots[from].number && *slots[from].number >= 0)) ++from;
        while (from < slots.size()) {
            std::size_t to = from + 1;
            while (to < slots.size() && !slots[to].number) ++to;
            if (to == slots.size()) break;
            const std::int64_t low = *slots[from].number;
            const std::int64_t high = *slots[to].number;
            const auto between = static_cast<std::int64_t>(to - from - 1);
            // Numbers 5 and 9 with three files between them match, since 9 - 5 - 1 = 3, and the
            // files become 6, 7 and 8. With two or four files the gap is left alone, as nothing
            // tells which file has which number.
            if (low >= 0 && high > low && between >= 1 && high - low - 1 == between) {
                std::vector<std::string> names;
                for (std::int64_t n = low + 1; n < high; ++n) {
                    auto name = nameFor(*s, n);
                    if (!name || usedNames.contains(asciiLower(*name))) break;
                    names.push_back(std::move(*name));
                }
                // One taken name stops the collection early, so the count falls short and no file
                // of the gap is named.
                if (static_cast<std::int64_t>(names.size()) == between) {
                    for (std::size_t i = 0; i < names.size(); ++i) {
                        usedNames.insert(asciiLower(names[i]));
                        CarvedFile& g = files[slots[from + 1 + i].file];
                        g.originalName = std::move(names[i]);
                        g.nameSource = CarvedFile::NameSource::inferred;
                        ++count;
                    }
                }
            }
            // The end of one gap is the start of the next; an end marked -1 is passed over until a
            // real member comes.
            from = to;
            while (from < slots.size() && !(slots[from].number && *slots[from].number >= 0)) ++from;
        }
    }
    if (count + alreadyInferred >= 1) {
        const std::string n = std::to_string(count + alreadyInferred);
        log(t("Nomi dedotti dalla numerazione dei file: " + n + ".", "Names inferred from file numbering: " + n + "."));
    }
    return count;
}

}  // namespace tessora
