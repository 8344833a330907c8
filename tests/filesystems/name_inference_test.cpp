/*
 * Checks two ways of recovering file names from numbered series. infer() builds files named by the
 * directory, then unnamed ones, runs inferNames on them, and the tests compare the names, their
 * source, the count and the log. The names follow from how file numbers relate to cluster
 * positions. restoreFirstLetters works on directory entries alone and takes the lost first letter
 * of a deleted name from its neighbours.
 */
#include "filesystems/name_inference.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/l10n.h"
#include "support/records.h"

namespace tessora {
namespace {

// 4 KiB clusters from sector 100.
const Geometry kGeometry{3, 100};

// Returns a byte offset, as carved files use, from a cluster number of kGeometry.
std::int64_t at(std::int64_t cluster) { return clusterSector(kGeometry, cluster) * 512; }

struct Named {
    std::string name;
    std::int64_t cluster;
};
// The place is a byte offset rather than a cluster, so that a case can put a file off a cluster
// boundary, as at(1008) + 512 does.
struct Unnamed {
    std::string ext;
    std::int64_t offset;
};

struct Case {
    const char* what;
    std::vector<Named> named;
    std::vector<Unnamed> unnamed;
    std::vector<std::optional<std::string>> want;  // one per unnamed file
};

// Named files first (matched to their entries), unnamed ones after; returns what the unnamed got
// and the log.
struct Inference {
    std::vector<CarvedFile> files;
    std::vector<std::string> log;
    int count = 0;
};

// The order in `files` is fixed: named, unnamed, then `others`. Tests find a file by its index, so
// unnamed file i is at named.size() + i. The `others` keep the names they come with and have no
// directory entry.
Inference infer(const std::vector<Named>& named, const std::vector<Unnamed>& unnamed,
                std::vector<CarvedFile> others = {}) {
    Inference run;
    std::vector<DirEntry> entries;
    std::map<std::size_t, std::size_t> chosen;
    for (const Named& n : named) {
        // Maps a file index to the index of its entry. Both sizes are read before the push_back
        // calls below, so they are the indices the new file and entry are about to get.
        chosen[run.files.size()] = entries.size();
        entries.push_back(testing::dirEntry(n.name, static_cast<std::uint32_t>(n.cluster), 1000));
        CarvedFile f = testing::carvedFile(at(n.cluster), 1000, "jpg");
        f.originalName = n.name;
        f.nameSource = CarvedFile::NameSource::directory;
        run.files.push_back(f);
    }
    for (const Unnamed& u : unnamed) run.files.push_back(testing::carvedFile(u.offset, 1000, u.ext));
    for (CarvedFile& f : others) run.files.push_back(std::move(f));
    // inferNames writes the names into run.files itself and returns how many it gave.
    run.count =
        inferNames(run.files, chosen, entries, kGeometry, [&](const std::string& line) { run.log.push_back(line); });
    return run;
}

// Four clusters per number: 0101 at 1000, 0102 at 1004, 0104 at 1012. The gap at cluster 1008
// belongs to 0103, and by the same step cluster 1040 is 40 / 4 = 10 numbers after 0101, so 0111.
const std::vector<Named> kCamera = {{"IMG_0101.JPG", 1000}, {"IMG_0102.JPG", 1004}, {"IMG_0104.JPG", 1012}};

// A series with a step needs at least three members, all on one line where clusters rise with the
// numbers by a whole count per number. P10, P12 and P14 at 1000, 1003 and 1006 fail, since 3
// clusters for 2 numbers is no whole step. A name is then given at an exact expected position, for
// the same extension, within the series' own digits: after IMG_9999 comes nothing, and nothing
// comes before number 0.
TEST(InferNames, SeriesRules) {
    // Without a step, the files between two neighbouring members are named in order if they are
    // exactly as many as the missing numbers. Between DSC00010 and DSC00014 three JPGs become 11,
    // 12 and 13, and the PNG among them is not counted. Two files for three numbers, or two for
    // one, would leave it open which is which, so none is named.
    const std::vector<Case> cases = {
        {"the gap between numbered photos", kCamera, {{"jpg", at(1008)}}, {"IMG_0103.JPG"}},
        {"before and after the series, in the extension's own case",
         kCamera,
         {{"JPG", at(996)}, {"jpg", at(1040)}},
         {"IMG_0100.JPG", "IMG_0111.JPG"}},
        {"members given in any order", {kCamera[2], kCamera[0], kCamera[1]}, {{"jpg", at(1008)}}, {"IMG_0103.JPG"}},
        {"two named files make no series", {kCamera[0], kCamera[1]}, {{"jpg", at(1008)}}, {std::nullopt}},
        {"one member off the step disables the series",
         {kCamera[0], kCamera[1], {"IMG_0104.JPG", 1013}},
         {{"jpg", at(1016)}},
         {std::nullopt}},
        {"without a step, the files between two members as many as the numbers missing",
         {{"DSC00010.JPG", 1000}, {"DSC00014.JPG", 1030}},
         {{"jpg", at(1003)}, {"jpg", at(1011)}, {"png", at(1015)}, {"jpg", at(1020)}},
         {"DSC00011.JPG", "DSC00012.JPG", std::nullopt, "DSC00013.JPG"}},
        {"fewer files between than numbers missing",
         {{"DSC00010.JPG", 1000}, {"DSC00014.JPG", 1030}},
         {{"jpg", at(1003)}, {"jpg", at(1011)}},
         {std::nullopt, std::nullopt}},
        {"more files between than numbers missing",
         {{"DSC00010.JPG", 1000}, {"DSC00012.JPG", 1030}},
         {{"jpg", at(1003)}, {"jpg", at(1011)}},
         {std::nullopt, std::nullopt}},
        {"a file of another series between breaks the run",
         {{"DSC00010.JPG", 1000}, {"IMG_0005.JPG", 1010}, {"DSC00013.JPG", 1030}},
         {{"jpg", at(1003)}, {"jpg", at(1020)}},
         {std::nullopt, std::nullopt}},
        {"numbers going down between them",
         {{"DSC00012.JPG", 1000}, {"DSC00010.JPG", 1030}},
         {{"jpg", at(1003)}},
         {std::nullopt}},
        {"between two expected positions", kCamera, {{"jpg", at(1010)}}, {std::nullopt}},
        {"not at a cluster's start", kCamera, {{"jpg", at(1008) + 512}}, {std::nullopt}},
        {"before number 0", kCamera, {{"jpg", at(1000 - 4 * 102)}}, {std::nullopt}},
        {"another extension", kCamera, {{"png", at(1008)}}, {std::nullopt}},
        {"a number wider than the series",
         {{"IMG_9997.JPG", 1000}, {"IMG_9998.JPG", 1001}, {"IMG_9999.JPG", 1002}},
         {{"jpg", at(1003)}, {"jpg", at(999)}},
         {std::nullopt, "IMG_9996.JPG"}},
        {"the first two numbers equal",
         {{"A1.JPG", 1000}, {"B1.JPG", 1002}, {"A1.JPG", 1004}, {"A2.JPG", 1008}},
         {{"jpg", at(1012)}},
         {std::nullopt}},
        {"clusters going down as numbers go up",
         {{"IMG_0003.JPG", 1000}, {"IMG_0002.JPG", 1004}, {"IMG_0001.JPG", 1008}},
         {{"jpg", at(996)}},
         {std::nullopt}},
        {"a cluster step that is no multiple of the number step",
         {{"P10.JPG", 1000}, {"P12.JPG", 1003}, {"P14.JPG", 1006}},
         {{"jpg", at(1006 + 3)}},
         {std::nullopt}},
        {"thirteen digits, or none",
         {{"V1000000000001.MP4", 1000},
          {"V1000000000002.MP4", 1004},
          {"V1000000000003.MP4", 1008},
          {"NOTES.TXT", 1020},
          {"NOTES.TXT", 1030},
          {"NOTES.TXT", 1040}},
         {{"mp4", at(1012)}, {"txt", at(1050)}},
         {std::nullopt, std::nullopt}},
        {"names without an extension, lower case kept",
         {{"clip7", 1000}, {"clip8", 1001}, {"clip9", 1002}},
         {{"", at(999)}, {"", at(1003)}, {"jpg", at(1004)}},
         {"clip6", std::nullopt, std::nullopt}},
        {"twelve digits",
         {{"R000000000001.CR2", 1000}, {"R000000000002.CR2", 1002}, {"R000000000003.CR2", 1004}},
         {{"cr2", at(1006)}},
         {"R000000000004.CR2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Inference run = infer(c.named, c.unnamed);
        // Counts the names the case expects, to compare with the number inferNames returns.
        int given = 0;
        for (std::size_t i = 0; i < c.unnamed.size(); ++i) {
            const CarvedFile& f = run.files[c.named.size() + i];
            EXPECT_EQ(f.originalName, c.want[i]) << "unnamed file " << i;
            if (c.want[i]) {
                EXPECT_EQ(f.nameSource, CarvedFile::NameSource::inferred);
                ++given;
            } else {
                EXPECT_EQ(f.nameSource, CarvedFile::NameSource::generated);
            }
        }
        EXPECT_EQ(run.count, given);
        // Names that came from the directory must survive unchanged, whatever was inferred around
        // them.
        for (std::size_t i = 0; i < c.named.size(); ++i) EXPECT_EQ(run.files[i].originalName, c.named[i].name);
    }
}

// Deleted 8.3 names as the sniffer shows them, with "_" for the lost first letter, and their
// neighbours in the directory (16 entries a sector).
TEST(RestoreFirstLetters, NeighboursOfTheSameSeriesOnBothSidesGiveTheLetter) {
    // The sector is where the entry lies in the directory. Cases keep the default so that all
    // entries are close together, except the one that sets 100 and 300 to put the neighbour out of
    // reach.
    struct Entry {
        std::string name;
        bool lost;
        std::int64_t sector = 200;
    };
    struct LetterCase {
        const char* what;
        std::vector<Entry> entries;
        std::vector<std::string> want;  // names after, in order
    };
    const std::vector<LetterCase> cases = {
        {"live neighbours on both sides",
         {{"IMG_1002.JPG", false}, {"_MG_1003.JPG", true}, {"_MG_1004.JPG", true}, {"IMG_1005.JPG", false}},
         {"IMG_1002.JPG", "IMG_1003.JPG", "IMG_1004.JPG", "IMG_1005.JPG"}},
        {"one side only, at the folder's end",
         {{"DSC00005.JPG", false}, {"_SC00006.JPG", true}},
         {"DSC00005.JPG", "DSC00006.JPG"}},
        {"a lower-case name gets a lower-case letter",
         {{"img_0001.jpg", false}, {"_mg_0002.jpg", true}},
         {"img_0001.jpg", "img_0002.jpg"}},
        {"neighbours of two letters",
         {{"IMG_1002.JPG", false}, {"_MG_1003.JPG", true}, {"JMG_1004.JPG", false}},
         {"IMG_1002.JPG", "_MG_1003.JPG", "JMG_1004.JPG"}},
        {"a number out of order",
         {{"IMG_1002.JPG", false}, {"_MG_1009.JPG", true}, {"IMG_1004.JPG", false}},
         {"IMG_1002.JPG", "_MG_1009.JPG", "IMG_1004.JPG"}},
        {"another series next to it",
         {{"IMG_1002.JPG", false}, {"_SC_1003.JPG", true}},
         {"IMG_1002.JPG", "_SC_1003.JPG"}},
        {"another extension", {{"IMG_1002.JPG", false}, {"_MG_1003.MOV", true}}, {"IMG_1002.JPG", "_MG_1003.MOV"}},
        {"a neighbour too far away",
         {{"IMG_1002.JPG", false, 100}, {"_MG_1003.JPG", true, 300}},
         {"IMG_1002.JPG", "_MG_1003.JPG"}},
        {"no numbers", {{"NOTES.TXT", false}, {"_EADME.TXT", true}}, {"NOTES.TXT", "_EADME.TXT"}},
        {"nothing whole around it", {{"_MG_1002.JPG", true}, {"_MG_1003.JPG", true}}, {"_MG_1002.JPG", "_MG_1003.JPG"}},
    };
    for (const LetterCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DirEntry> entries;
        int lost = 0;
        for (const Entry& e : c.entries) {
            DirEntry entry = testing::dirEntry(e.name, 100, 1000, e.sector);
            // On FAT, deleting a file overwrites the first byte of its name, so the lost entries
            // are marked deleted as well.
            entry.deleted = e.lost;
            entry.firstLetterLost = e.lost;
            entries.push_back(entry);
            lost += e.lost ? 1 : 0;
        }
        const int restored = restoreFirstLetters(entries);
        int changed = 0;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].name, c.want[i]) << i;
            // A changed name shows that the letter was restored. Such an entry must be marked as
            // inferred and no longer as missing its letter, while an unchanged one keeps both
            // flags as they were.
            const bool now = entries[i].name != c.entries[i].name;
            EXPECT_EQ(entries[i].nameInferred, now) << i;
            EXPECT_EQ(entries[i].firstLetterLost, c.entries[i].lost && !now) << i;
            changed += now ? 1 : 0;
        }
        EXPECT_EQ(restored, changed);
        // No more names may change than had lost a letter. Together with the checks in the loop,
        // this keeps whole names untouched.
        EXPECT_LE(restored, lost);
    }
}

TEST(InferNames, ANameAlreadyPresentInAnyCaseIsNeverGivenAgain) {
    // Stands outside the series at cluster 5000 and already bears, in lower case, the name that
    // cluster 996 would get.
    CarvedFile elsewhere = testing::carvedFile(at(5000), 1000, "jpg");
    elsewhere.originalName = "img_0100.jpg";
    elsewhere.nameSource = CarvedFile::NameSource::directory;
    // Two unnamed files at the same cluster: only the first gets the name.
    const Inference run = infer(kCamera, {{"jpg", at(996)}, {"jpg", at(1008)}, {"jpg", at(1008)}}, {elsewhere});
    // Files 0 to 2 are the camera series, 3 to 5 the unnamed ones and 6 the file from elsewhere.
    // File 3 would be IMG_0100, which is taken; file 4 takes IMG_0103, so file 5 at the same
    // cluster gets nothing.
    EXPECT_FALSE(run.files[3].originalName);
    EXPECT_EQ(run.files[4].originalName, "IMG_0103.JPG");
    EXPECT_FALSE(run.files[5].originalName);
    EXPECT_EQ(run.files[6].originalName, "img_0100.jpg");
    EXPECT_EQ(run.count, 1);
}

TEST(InferNames, TheCountIsLoggedOnlyWhenANameWasGiven) {
    L10n::overrideLanguage(false);
    // Clusters 1008 and 1016 stand for numbers 0103 and 0105, hence two names. The PNG below fits
    // no member of the series, and a count of zero is not logged.
    EXPECT_EQ(infer(kCamera, {{"jpg", at(1008)}, {"jpg", at(1016)}}).log,
              std::vector<std::string>{"Names inferred from file numbering: 2."});
    EXPECT_TRUE(infer(kCamera, {{"png", at(1008)}}).log.empty());
    L10n::overrideLanguage(true);
    EXPECT_EQ(infer(kCamera, {{"jpg", at(1008)}}).log,
              std::vector<std::string>{"Nomi dedotti dalla numerazione dei file: 1."});
    // The language setting outlives the test, so English is put back for the tests that run after
    // it.
    L10n::overrideLanguage(false);
}

}  // namespace
}  // namespace tessora
