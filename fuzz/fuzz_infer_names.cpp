// Runs the name inference over directory-named files that mostly form numbered series (with steps,
// gaps, wrong members, odd widths and extensions drawn from the input) and unnamed files placed at
// or near the positions those series predict. Checks that only unnamed files are named, each as
// inferred, with a name no other file carries in any letter case, of its own extension, and at the
// cluster the two lowest-numbered members of its series predict; and that the count returned is the
// number of names given and is what the log line says.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "core/text.h"
#include "filesystems/name_inference.h"
#include "fuzz_check.h"

namespace {

using namespace tessora;

// Some prefixes differ only in letter case, and "9" runs straight into the number's own digits: 5
// at width 3 becomes "9005".
const char* const kPrefixes[] = {"IMG_", "DSC", "dsc", "", "P", "Clip 2021-", "a.b", "9"};
const char* const kExtensions[] = {"JPG", "jpg", "", "CR2", "mp4", "x.y"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Geometry geometry{in.ConsumeIntegralInRange(0, 16), in.ConsumeIntegralInRange<std::int64_t>(-10, 100000)};
    // Cluster 2 sits at dataStart, counted in 512-byte sectors, and a cluster spans 1 << shift of
    // them. With shift 3 and dataStart 100, cluster 5 starts at sector 100 + 24 = 124, byte 63488.
    auto offsetOf = [&](std::int64_t cluster) {
        return (geometry.dataStart + ((cluster - 2) << geometry.shift)) * 512;
    };

    std::vector<CarvedFile> files;
    std::vector<DirEntry> entries;
    // Maps an index in files to the index in entries it was named from. Both are taken before the
    // pushes, so they point at the new elements.
    std::map<std::size_t, std::size_t> chosen;
    const int seriesCount = in.ConsumeIntegralInRange(0, 3);
    for (int s = 0; s < seriesCount; ++s) {
        const std::string prefix = in.PickValueInArray(kPrefixes);
        const std::string ext = in.PickValueInArray(kExtensions);
        const int width = in.ConsumeIntegralInRange(1, 14);
        const std::int64_t step = in.ConsumeIntegralInRange<std::int64_t>(-2, 64);
        const std::int64_t firstNumber = in.ConsumeIntegralInRange<std::int64_t>(0, 1'000'000'000'000'000);
        const std::int64_t firstCluster = in.ConsumeIntegralInRange<std::int64_t>(2, 1 << 28);
        const int members = in.ConsumeIntegralInRange(0, 8);
        for (int m = 0; m < members; ++m) {
            // Numbers are drawn, not counted up, so members can come unsorted or share a number.
            const std::int64_t number = firstNumber + in.ConsumeIntegralInRange<std::int64_t>(0, 20);
            std::int64_t cluster = firstCluster + step * (number - firstNumber);
            if (in.ConsumeIntegralInRange(0, 7) == 0) cluster += in.ConsumeIntegralInRange<std::int64_t>(-3, 3);
            // A negative step can pass below the first cluster: 10 with step -2 and a distance of
            // 20 gives -30. Holding it at 2 keeps offsetOf from shifting a negative value.
            cluster = std::max<std::int64_t>(2, cluster);
            std::string digits = std::to_string(number);
            if (digits.size() < static_cast<std::size_t>(width)) digits.insert(0, width - digits.size(), '0');
            const std::string name = prefix + digits + (ext.empty() ? "" : "." + ext);
            DirEntry e;
            e.name = in.ConsumeIntegralInRange(0, 15) == 0 ? in.ConsumeRandomLengthString(16) : name;
            e.cluster = static_cast<std::uint32_t>(cluster);
            chosen[files.size()] = entries.size();
            entries.push_back(e);
            CarvedFile f;
            f.offset = offsetOf(cluster);
            // The file's extension is in lower case while the entry's name keeps its own, so the
            // two can be matched only by ignoring case.
            f.ext = asciiLower(ext);
            f.originalName = e.name;
            f.nameSource = CarvedFile::NameSource::directory;
            files.push_back(f);
        }
    }
    const int unnamed = in.ConsumeIntegralInRange(0, 24);
    for (int u = 0; u < unnamed; ++u) {
        CarvedFile f;
        if (!files.empty() && in.ConsumeBool()) {
            const CarvedFile& near = files[in.ConsumeIntegralInRange<std::size_t>(0, files.size() - 1)];
            // The move is in sectors, not clusters: from a cluster's start at shift 3, 8 sectors
            // reach the next cluster and 5 land inside this one.
            f.offset = near.offset + in.ConsumeIntegralInRange<std::int64_t>(-40, 40) * 512;
            f.ext = in.ConsumeBool() ? near.ext : asciiUpper(near.ext);
        } else {
            f.offset = in.ConsumeIntegralInRange<std::int64_t>(-(1 << 20), std::int64_t{1} << 40);
            f.ext = in.PickValueInArray(kExtensions);
        }
        // A file that already has a name must come through unchanged, whatever its position
        // predicts.
        if (in.ConsumeIntegralInRange(0, 7) == 0) f.originalName = in.ConsumeRandomLengthString(16);
        files.push_back(f);
    }

    // inferNames changes files in place, so this copy is what tells given names from earlier ones.
    const std::vector<CarvedFile> before = files;
    std::vector<std::string> log;
    L10n::overrideLanguage(false);
    const int count =
        inferNames(files, chosen, entries, geometry, [&](const std::string& line) { log.push_back(line); });

    FUZZ_CHECK(files.size() == before.size());
    std::set<std::string> names;  // every name present before, in lower case
    for (const CarvedFile& f : before)
        if (f.originalName) names.insert(asciiLower(*f.originalName));
    int given = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const CarvedFile& f = files[i];
        const CarvedFile& was = before[i];
        FUZZ_CHECK(f.offset == was.offset && f.ext == was.ext);
        if (was.originalName) {
            FUZZ_CHECK(f.originalName == was.originalName && f.nameSource == was.nameSource);
            continue;
        }
        // Staying unnamed is accepted without asking whether a series could have named the file.
        if (!f.originalName) continue;
        ++given;
        FUZZ_CHECK(f.nameSource == CarvedFile::NameSource::inferred);
        // Inserting as it checks also catches two given names that clash with each other, such as
        // "IMG_0005.JPG" and "img_0005.jpg".
        FUZZ_CHECK(names.insert(asciiLower(*f.originalName)).second);
        const auto series = seriesOf(*f.originalName);
        FUZZ_CHECK(series && asciiLower(series->first.ext) == asciiLower(f.ext));

        // The two lowest numbers of the series and their clusters predict this file's cluster.
        std::vector<std::pair<std::int64_t, std::int64_t>> members;
        // Only directory-named files count as members, not inferred ones. Their clusters are
        // worked back from the offsets, undoing offsetOf: sector 124 less 100 is 24, shifted by 3
        // is 3, plus 2 is cluster 5.
        for (const auto& [file, entry] : chosen) {
            const auto other = seriesOf(entries[entry].name);
            if (other && other->first == series->first)
                members.emplace_back(other->second,
                                     ((files[file].offset / 512 - geometry.dataStart) >> geometry.shift) + 2);
        }
        FUZZ_CHECK(members.size() >= kMinSeriesMembers);
        // Members that share a number stay in file order, since chosen is walked by rising index.
        std::stable_sort(members.begin(), members.end(), [](auto& a, auto& b) { return a.first < b.first; });
        // Numbers 10 and 13 at clusters 1000 and 1012 give k = 4, so number 15 belongs at 1000 + 4
        // * 5 = 1020.
        const std::int64_t k = (members[1].second - members[0].second) / (members[1].first - members[0].first);
        const std::int64_t relative = f.offset / 512 - geometry.dataStart;
        // Needed before the shift below, which rounds down: at shift 3, 25 sectors would pass for
        // the same cluster as 24.
        FUZZ_CHECK(relative >= 0 && relative % (std::int64_t{1} << geometry.shift) == 0);
        FUZZ_CHECK((relative >> geometry.shift) + 2 == members[0].second + k * (series->second - members[0].first));
    }
    FUZZ_CHECK(count == given);
    if (count == 0) {
        FUZZ_CHECK(log.empty());
    } else {
        FUZZ_CHECK(log ==
                   std::vector<std::string>{"Names inferred from file numbering: " + std::to_string(count) + "."});
    }
    return 0;
}
