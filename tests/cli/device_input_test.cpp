// The command line's device input: "--device", measured (or with a "--size" that must match), the optional
// copy into "--save-image", and the run on the device or on its copy. The device is a file handed over by
// a stand-in for the authorisation tool, so that every step but the consent itself runs for real.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "core/errors.h"
#include "core/l10n.h"
#include "media/disk_access.h"
#include "support/jpeg_builder.h"
#include "support/memory_media.h"
#include "support/test_files.h"

namespace tessora::cli {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

/// A card of `size` bytes with `count` small JPEGs, 64 KiB apart.
Bytes cardWithJPEGs(int count, std::int64_t size) {
    // The caller sets the size independently of the count and must leave room for the last JPEG,
    // which starts at 4096 + (count - 1) * 65536. With three of them that is 135168, inside the
    // 256 KiB used below.
    Bytes media(static_cast<std::size_t>(size), 0);
    for (int i = 0; i < count; ++i)
        testing::place(media, 4096 + i * 65536, testing::jpeg::complete(std::uint16_t(100 + i), 50, 2000));
    return media;
}

// An existing file is replaced, and the temporary stream is closed at the end of the statement, so
// the bytes are on hand when the device is opened.
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Tests pass RunControls whose openDevice replaces the authorisation step, then check the status,
// printed_ for the output and asked_ for the requests made. English is restored after each test as
// well as before it, because the language setting is shared by the whole process.
class DeviceInput : public ::testing::Test {
protected:
    void SetUp() override { L10n::overrideLanguage(false); }
    void TearDown() override { L10n::overrideLanguage(false); }

    /// Controls whose authorisation opens `path` read-only and records what it was asked for.
    RunControls opening(const fs::path& path) {
        RunControls controls;
        // The path is captured by value, since the lambda runs after this function has returned.
        // It also holds the fixture pointer, so the controls must not outlive the test.
        controls.openDevice = [this, path](const std::string& device, const std::string& tool) {
            // Recorded before the open, so a request counts even when it then fails.
            asked_.push_back({device, tool});
            // Each call opens a new descriptor and hands it to the caller; the fixture keeps no
            // copy and does not close it.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) throw RecoveryError::failed("test: cannot open " + path.string());
            return fd;
        };
        return controls;
    }

    /// Controls whose authorisation is refused with `message`.
    RunControls refusing(const std::string& message) {
        RunControls controls;
        // The return type is written out because the body only throws: it would otherwise be
        // deduced as void, while the handler has to yield a descriptor.
        controls.openDevice = [this, message](const std::string& device, const std::string& tool) -> int {
            asked_.push_back({device, tool});
            throw RecoveryError::failed(message);
        };
        return controls;
    }

    /// Runs the tool; returns the status and keeps the printed lines in printed_.
    int runWith(const std::vector<std::string>& args, const RunControls& controls) {
        std::ostringstream out;
        const int status = run(args, out, controls);
        printed_ = lines(out.str());
        return status;
    }

    testing::TempDir temp_{"tessora-device"};
    std::vector<std::pair<std::string, std::string>> asked_;
    std::vector<std::string> printed_;
};

TEST_F(DeviceInput, DeviceWithAnUnusableSizeIsAUsageError) {
    const fs::path card = temp_ / "card.bin";
    writeFile(card, cardWithJPEGs(1, 256 * 1024));
    const std::string hint = "See tessora --help.";
    // The arguments, and what is printed: what was not understood, the usage line, where the help is.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"tessora", "--cli", "--device", "/dev/sdz", "--size"}, {"tessora: --size needs a value", usageLine(), hint}},
        {{"tessora", "--cli", "--device", "/dev/sdz", "--size", "12k"},
         {"tessora: not a size for --size: 12k", usageLine(), hint}},
        {{"tessora", "--cli", "--device", "/dev/sdz", "--size", "0"},
         {"tessora: not a size for --size: 0", usageLine(), hint}},
        {{"tessora", "--cli", "--device", "/dev/sdz", "--size", "-512"},
         {"tessora: not a size for --size: -512", usageLine(), hint}},
        {{"tessora", "--cli", "--device", "", "--size", "1024"}, {usageLine()}},
        {{"tessora", "--cli", "--device", "/dev/sdz", "--size", "1024", "--out", ""}, {usageLine()}},
        {{"tessora", "--cli", "--size", "1024"}, {usageLine()}},
    };
    for (const auto& [args, want] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_EQ(runWith(args, opening(card)), 2);
        EXPECT_EQ(printed_, want);
    }
    EXPECT_TRUE(asked_.empty());
}

// What "--device" can be given: the disks the window offers, a line each.
TEST_F(DeviceInput, ListDevicesPrintsTheDisksTheWindowOffers) {
    RunControls controls;
    std::vector<DiskInfo> disks = {
        {"sdb", "SanDisk Cruzer", "USB", 31914983424, 512, {"EOS_DIGITAL", "DATA"}},
        {"mmcblk0", "SD card", "SD", 7948206080, 512, {}},
    };
    controls.listDevices = [&disks] { return disks; };
    EXPECT_EQ(runWith({"tessora", "--cli", "--list-devices"}, controls), 0);
    EXPECT_EQ(printed_, (std::vector<std::string>{"/dev/sdb\t31.91 GB\tUSB\tSanDisk Cruzer\tEOS_DIGITAL, DATA",
                                                  "/dev/mmcblk0\t7.95 GB\tSD\tSD card\t"}));
    disks.clear();
    L10n::overrideLanguage(true);
    EXPECT_EQ(runWith({"tessora", "--cli", "--list-devices"}, controls), 0);
    EXPECT_EQ(printed_, std::vector<std::string>{"Nessun disco esterno o rimovibile trovato."});
    EXPECT_TRUE(asked_.empty());
}

TEST_F(DeviceInput, AnImageWinsOverTheDevice) {
    const fs::path card = temp_ / "card.bin";
    writeFile(card, cardWithJPEGs(2, 256 * 1024));
    // Two things would reveal a use of the device: the refusing controls would turn the status
    // into 1, and its 1024 bytes end before the first JPEG at 4096. Finding two files shows that
    // the image was scanned.
    EXPECT_EQ(runWith({"tessora", "--cli", "--device", "/dev/sdz", "--size", "1024", "--image", card.string()},
                      refusing("not this one")),
              0);
    EXPECT_TRUE(asked_.empty());
    EXPECT_EQ(printed_.front(), "[log] Scan complete: 2 files recognized by content, 0 directory entries.");
}

TEST_F(DeviceInput, TheDeviceIsReadDirectlyAsAMediaOfTheGivenSize) {
    const Bytes media = cardWithJPEGs(3, 256 * 1024);
    const fs::path card = temp_ / "card.bin";
    writeFile(card, media);
    std::ostringstream viaImage;
    ASSERT_EQ(run({"tessora", "--cli", "--image", card.string()}, viaImage), 0);

    ASSERT_EQ(
        runWith({"tessora", "--cli", "--device", "/dev/sdz", "--size", std::to_string(media.size())}, opening(card)),
        0);
    EXPECT_EQ(printed_, lines(viaImage.str()));
    // Without "--helper" the tool beside the executable is asked.
    ASSERT_EQ(asked_.size(), 1u);
    EXPECT_EQ(asked_[0], (std::pair<std::string, std::string>{"/dev/sdz", DiskAccess::authorizationToolPath()}));

    // Without a size the device is measured: the same run.
    ASSERT_EQ(runWith({"tessora", "--cli", "--device", "/dev/sdz", "--helper", "/opt/helper"}, opening(card)), 0);
    EXPECT_EQ(printed_, lines(viaImage.str()));
    EXPECT_EQ(asked_.back(), (std::pair<std::string, std::string>{"/dev/sdz", "/opt/helper"}));
}

// A size that is not the device's (a count of sectors, a typing slip) would scan a sliver of the card or
// copy zeros past its end: it is an error that says both sizes, before anything is read or written.
TEST_F(DeviceInput, ASizeThatIsNotTheDevicesIsAnError) {
    const Bytes media = cardWithJPEGs(3, 256 * 1024);
    const fs::path card = temp_ / "card.bin";
    writeFile(card, media);
    const fs::path image = temp_ / "never.img";
    struct Case {
        std::int64_t size;
        bool italian;
        std::string line;
    };
    const Case cases[] = {
        {512, false, "Error: The size given (512 bytes) is not that of /dev/sdz (262144 bytes)."},
        {2 * 262144, false, "Error: The size given (524288 bytes) is not that of /dev/sdz (262144 bytes)."},
        {512, true, "Errore: La dimensione indicata (512 byte) non è quella di /dev/sdz (262144 byte)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        L10n::overrideLanguage(c.italian);
        EXPECT_EQ(runWith({"tessora", "--cli", "--device", "/dev/sdz", "--size", std::to_string(c.size), "--save-image",
                           image.string()},
                          opening(card)),
                  1);
        EXPECT_EQ(printed_, std::vector<std::string>{c.line});
        EXPECT_FALSE(fs::exists(image));
    }
}

TEST_F(DeviceInput, SaveImageCopiesTheDeviceAndTheRunScansTheCopy) {
    // The size is 3146728 bytes, shown as 3.1 MB in decimal units. The extra 1000 bytes are not a
    // multiple of 512, so the copy must also handle a short tail and end at the exact length.
    const Bytes media = cardWithJPEGs(2, 3 * 1024 * 1024 + 1000);
    const fs::path card = temp_ / "card.bin";
    writeFile(card, media);
    const fs::path image = temp_ / "saved.img";
    const fs::path out = temp_ / "out";
    ASSERT_EQ(runWith({"tessora", "--cli", "--device", "/dev/sdz", "--size", std::to_string(media.size()),
                       "--save-image", image.string(), "--out", out.string()},
                      opening(card)),
              0);
    // The whole content is compared, so a lost tail, padding or a shifted block would fail here.
    EXPECT_TRUE(testing::readFile(image) == media);

    // Copy lines first: at least one with the amounts, the last one at 100%; no unreadable areas.
    ASSERT_GE(printed_.size(), 3u);
    EXPECT_TRUE(printed_[0].starts_with("[copy] ")) << printed_[0];
    EXPECT_TRUE(printed_[0].find(" of 3.1 MB \u00B7 ") != std::string::npos) << printed_[0];
    const auto complete = std::find(printed_.begin(), printed_.end(), "[copy] 100% Image complete");
    // This must stop the test if the line is missing, because the next check reads the element
    // after it.
    ASSERT_NE(complete, printed_.end());
    // The scan begins only once the copy is complete, since the run then reads the saved image.
    EXPECT_EQ(*(complete + 1), "[log] Scan complete: 2 files recognized by content, 0 directory entries.");
    for (const std::string& line : printed_) EXPECT_EQ(line.find("unreadable"), std::string::npos) << line;
    EXPECT_EQ(printed_.back(), "Extracted 2 files to " + out.string());
}

TEST_F(DeviceInput, UnreadableAreasOfTheCopyAreReportedInBothLanguages) {
    // A descriptor on which every positional read fails: the whole device is unreadable.
    fs::create_directory(temp_ / "folder");
    const fs::path image = temp_ / "saved.img";
    for (const bool italian : {false, true}) {
        L10n::overrideLanguage(italian);
        fs::remove(image);
        ASSERT_EQ(
            runWith({"tessora", "--cli", "--device", "/dev/sdz", "--size", "8192", "--save-image", image.string()},
                    opening(temp_ / "folder")),
            0);
        const std::string line = italian ? "[copia] zone illeggibili: 8 KB" : "[copy] unreadable areas: 8 KB";
        const auto at = std::find(printed_.begin(), printed_.end(), line);
        ASSERT_NE(at, printed_.end()) << ::testing::PrintToString(printed_);
        EXPECT_TRUE((at - 1)->ends_with("100% " + std::string(italian ? "Immagine completata" : "Image complete")));
        // The scan runs on the copy, whose map beside it (GNU ddrescue's format) keeps what the device lost:
        // the copy's unreadable areas are the scan's too.
        ASSERT_EQ(printed_.size(), static_cast<std::size_t>(at - printed_.begin()) + 3);
        EXPECT_EQ(*(at + 2), italian ? "[registro] Attenzione: 8 KB non leggibili (riempiti con zeri)."
                                     : "[log] Warning: 8 KB unreadable (filled with zeros).");
        EXPECT_TRUE(testing::readFile(image) == Bytes(8192, 0));
        const Bytes map = testing::readFile(fs::path(image.string() + ".map"));
        EXPECT_EQ(std::string(map.begin(), map.end()),
                  "# Mapfile. Created by Tessora\n# current_pos  current_status  current_pass\n"
                  "0x00002000     +               1\n#      pos        size  status\n0x00000000  0x00002000  -\n");
        fs::remove(image.string() + ".map");
    }
}

TEST_F(DeviceInput, DeviceAndCopyErrorsGiveTheErrorLineAndStatusOne) {
    const fs::path card = temp_ / "card.bin";
    writeFile(card, cardWithJPEGs(1, 256 * 1024));
    const fs::path existing = temp_ / "existing.img";
    writeFile(existing, Bytes{'k', 'e', 'e', 'p'});

    EXPECT_EQ(runWith({"tessora", "--cli", "--device", "/dev/sdz", "--size", "4096", "--save-image",
                       (temp_ / "new.img").string()},
                      refusing("Authorization cancelled or denied.")),
              1);
    EXPECT_EQ(printed_, std::vector<std::string>{"Error: Authorization cancelled or denied."});
    EXPECT_FALSE(fs::exists(temp_ / "new.img"));

    EXPECT_EQ(runWith({"tessora", "--cli", "--device", "/dev/sdz", "--save-image", existing.string()}, opening(card)),
              1);
    EXPECT_EQ(printed_, std::vector<std::string>{"Error: Cannot create the image: File exists"});
    EXPECT_TRUE(testing::readFile(existing) == (Bytes{'k', 'e', 'e', 'p'}));

    // An unusable "--out" is reported before consent is asked for.
    asked_.clear();
    EXPECT_EQ(runWith({"tessora", "--cli", "--device", "/dev/sdz", "--size", "4096", "--out", (card / "out").string()},
                      opening(card)),
              1);
    EXPECT_EQ(printed_, std::vector<std::string>{"Error: Cannot create the folder " + (card / "out").string() +
                                                 ": Not a directory"});
    EXPECT_TRUE(asked_.empty());
}

TEST_F(DeviceInput, AMissingAuthorizationToolCannotBeStarted) {
    std::ostringstream out;
    // No controls are passed, so the built-in authorisation step runs and tries to start the
    // program named by "--helper", which does not exist.
    EXPECT_EQ(run({"tessora", "--cli", "--device", "/dev/sdz", "--size", "4096", "--helper",
                   (temp_ / "no-such-helper").string()},
                  out),
              1);
    // Only the prefix is compared, because the reason after it can vary. The single line shows
    // that nothing was scanned after the failure.
    EXPECT_TRUE(out.str().starts_with("Error: Cannot start the authorization: ")) << out.str();
    EXPECT_EQ(lines(out.str()).size(), 1u);
}

}  // namespace
}  // namespace tessora::cli
