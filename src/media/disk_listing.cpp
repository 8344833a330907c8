/*
 * Turns the block devices of a sysfs tree into a list of disks and builds the texts that describe
 * them. listDisks drives the work: readSysfsDisks gathers an entry and a set of keys for each
 * folder under "block", and selectDisk then drops disks that are internal, of unknown placement or
 * without a positive size. Volume names come through the lookup the caller passes in, while
 * blkidVolumeLabel gets a label from libblkid. The label, symbol and title functions work from a
 * finished DiskInfo alone and touch no device.
 */
#include <blkid.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/format.h"
#include "core/l10n.h"
#include "core/text.h"
#include "media/disk_access.h"

namespace tessora::DiskAccess {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kSysfsSectorBytes = 512;  // sysfs "size" counts 512-byte units whatever the device

/// The first line of a sysfs attribute without surrounding white space; none when it cannot be read.
std::optional<std::string> attribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    return std::string(trimmed(line));
}

// The whole trimmed line must be one decimal number: "512" gives 512, while an empty line, "12a",
// "+5" or a value beyond 64 bits gives none. A leading minus is accepted, so the result can be
// negative.
std::optional<std::int64_t> numberAttribute(const fs::path& file) {
    const std::optional<std::string> text = attribute(file);
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

enum class Transport { unknown, usb, mmc, firewire, nvme, ata };

/// The bus a block device hangs from, read from the folders of its device path in sysfs.
Transport transportOf(const std::string& devicePath) {
    const auto has = [&](std::string_view part) { return devicePath.find(part) != std::string::npos; };
    // The first match wins, so the order matters: a path holding both "/usb" and "/mmc_host/"
    // counts as USB.
    if (has("/usb")) return Transport::usb;
    if (has("/mmc_host/")) return Transport::mmc;
    if (has("/firewire") || has("/fw-host") || has("/ieee1394")) return Transport::firewire;
    if (has("/nvme")) return Transport::nvme;
    if (has("/ata")) return Transport::ata;
    return Transport::unknown;
}

/// "vendor model" (either may be missing); an mmc card names itself in "name".
std::optional<std::string> mediaNameOf(const fs::path& device, Transport transport) {
    std::string name;
    if (transport == Transport::mmc) {
        name = attribute(device / "name").value_or("");
    } else {
        const std::string vendor = attribute(device / "vendor").value_or("");
        const std::string model = attribute(device / "model").value_or("");
        // With one part missing, plain joining yields the other without a stray space; with both
        // missing the name stays empty and becomes none below.
        name = vendor.empty() || model.empty() ? vendor + model : vendor + " " + model;
    }
    if (name.empty()) return std::nullopt;
    return name;
}

/// The partitions of the disk folder `disk` named `id`, in partition-number order.
std::vector<std::string> partitionsOf(const fs::path& disk, const std::string& id) {
    std::vector<std::pair<std::int64_t, std::string>> found;
    std::error_code error;
    // A folder that cannot be opened gives an end iterator through the error code, so the result
    // is simply empty.
    for (const fs::directory_entry& entry : fs::directory_iterator(disk, error)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(id) || name == id) continue;
        // The name prefix alone does not make a partition: the subfolder must also hold a readable
        // "partition" number.
        const std::optional<std::int64_t> number = numberAttribute(entry.path() / "partition");
        if (number) found.emplace_back(*number, name);
    }
    // Pairs compare by number first, which puts "sdb2" before "sdb10"; sorting the names as text
    // would reverse them.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& [number, name] : found) names.push_back(std::move(name));
    return names;
}

}  // namespace

std::optional<std::string> blkidVolumeLabel(const std::string& devicePath) {
    std::optional<std::string> label;
    // Once the probe opens, its answer is final: a device without a label returns none here and
    // the cache below is not consulted.
    if (blkid_probe probe = blkid_new_probe_from_filename(devicePath.c_str())) {
        blkid_probe_enable_superblocks(probe, 1);
        blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_LABEL);
        const char* value = nullptr;
        std::size_t length = 0;
        // The value belongs to the probe, so it is copied into a string before the probe is freed.
        if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "LABEL", &value, &length) == 0 && value)
            label = std::string(value);
        blkid_free_probe(probe);
        return label;
    }
    // Without the right to read the device, libblkid's cache may still know the label.
    blkid_cache cache = nullptr;
    if (blkid_get_cache(&cache, nullptr) != 0) return std::nullopt;
    // Unlike the probe's value, this string is allocated for the caller, hence the free after
    // copying.
    if (char* value = blkid_get_tag_value(cache, "LABEL", devicePath.c_str())) {
        label = std::string(value);
        std::free(value);
    }
    blkid_put_cache(cache);
    return label;
}

std::vector<std::pair<DiskListingEntry, DiskInfoKeys>> readSysfsDisks(const fs::path& sysfsRoot,
                                                                      const VolumeLabelLookup& labels) {
    std::vector<std::string> ids;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(sysfsRoot / "block", error))
        ids.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting by name keeps the listing the same from one call to
    // the next.
    std::sort(ids.begin(), ids.end());

    std::vector<std::pair<DiskListingEntry, DiskInfoKeys>> disks;
    for (const std::string& id : ids) {
        const fs::path disk = sysfsRoot / "block" / id;
        std::error_code ignored;
        // Entries under "block" are normally links into the device tree, and the bus folders show
        // up only in the resolved path. If resolving fails the result is empty and the unresolved
        // path is examined instead.
        const fs::path resolved = fs::canonical(disk, ignored);
        const Transport transport = transportOf(resolved.empty() ? disk.string() : resolved.string());
        const fs::path device = disk / "device";

        DiskInfoKeys keys;
        // A missing attribute compares unequal to "1", so an unreadable flag counts as not
        // removable.
        const bool removable = attribute(disk / "removable") == "1";
        // An mmc slot holds SD cards; "MMC" is the kind soldered on a board (eMMC).
        const std::optional<std::string> mmcType = transport == Transport::mmc ? attribute(device / "type")
                                                                               : std::nullopt;
        // A missing mmc type also compares unequal to "MMC", so such a card is treated as external
        // and gets the "SD" protocol below.
        const bool external = transport == Transport::usb || transport == Transport::firewire ||
                              (transport == Transport::mmc && mmcType != "MMC");
        keys.removableMediaOrExternalDevice = removable || external;
        keys.internal = !(removable || external);
        // The bound is checked before multiplying so that a huge count leaves totalSize unset
        // instead of overflowing. For example, 7812500 sectors give 4000000000 bytes.
        if (const std::optional<std::int64_t> sectors = numberAttribute(disk / "size");
            sectors && *sectors <= std::numeric_limits<std::int64_t>::max() / kSysfsSectorBytes)
            keys.totalSize = *sectors * kSysfsSectorBytes;
        keys.mediaName = mediaNameOf(device, transport);
        switch (transport) {
            case Transport::usb: keys.busProtocol = "USB"; break;
            case Transport::mmc: keys.busProtocol = mmcType == "MMC" ? "MMC" : "SD"; break;
            case Transport::firewire: keys.busProtocol = "FireWire"; break;
            case Transport::nvme: keys.busProtocol = "NVMe"; break;
            case Transport::ata: keys.busProtocol = "ATA"; break;
            case Transport::unknown: break;
        }
        keys.deviceBlockSize = numberAttribute(disk / "queue" / "logical_block_size");

        DiskListingEntry entry;
        entry.deviceIdentifier = id;
        // Probing wakes sleeping drives and needs the right to read them: only disks the listing can
        // keep are asked for their volume names.
        if (*keys.removableMediaOrExternalDevice && keys.totalSize.value_or(0) > 0) {
            entry.volumeName = labels("/dev/" + id);
            // A partition without a label still adds an empty element, keeping the names in step
            // with partition order; selectDisk skips the empty ones.
            for (const std::string& partition : partitionsOf(disk, id))
                entry.partitionNames.push_back(labels("/dev/" + partition));
        }
        disks.emplace_back(std::move(entry), keys);
    }
    return disks;
}

std::optional<DiskInfo> selectDisk(const DiskListingEntry& entry, const DiskInfoKeys& keys) {
    if (!entry.deviceIdentifier) return std::nullopt;
    // The removable-or-external key decides when present. Without it, a disk is listed only if it
    // is explicitly marked as not internal; when both keys are absent it is left out.
    const bool listed = keys.removableMediaOrExternalDevice ? *keys.removableMediaOrExternalDevice
                                                            : keys.internal.has_value() && !*keys.internal;
    if (!listed) return std::nullopt;
    // totalSize takes precedence over size, even when it is zero: size is consulted only if
    // totalSize is absent.
    const std::optional<std::int64_t> size = keys.totalSize ? keys.totalSize : keys.size;
    if (!size || *size <= 0) return std::nullopt;

    DiskInfo disk;
    disk.id = *entry.deviceIdentifier;
    disk.size = *size;
    // The label of the whole disk comes first, then those of its partitions; missing and empty
    // labels are dropped, so volumes may end up empty.
    if (entry.volumeName && !entry.volumeName->empty()) disk.volumes.push_back(*entry.volumeName);
    for (const std::optional<std::string>& name : entry.partitionNames)
        if (name && !name->empty()) disk.volumes.push_back(*name);
    // isMemoryCard relies on this fallback: a name equal to the id tells it that no media name was
    // reported.
    disk.name = keys.mediaName.value_or(disk.id);
    disk.busProtocol = keys.busProtocol.value_or("");
    disk.blockSize = keys.deviceBlockSize ? static_cast<int>(*keys.deviceBlockSize) : 512;
    return disk;
}

std::vector<DiskInfo> listDisks(const fs::path& sysfsRoot, const VolumeLabelLookup& labels) {
    std::vector<DiskInfo> disks;
    for (const auto& [entry, keys] : readSysfsDisks(sysfsRoot, labels))
        if (std::optional<DiskInfo> disk = selectDisk(entry, keys)) disks.push_back(std::move(*disk));
    return disks;
}

std::string rawDevicePath(const DiskInfo& disk) { return "/dev/" + disk.id; }

namespace {

bool isMemoryCard(const DiskInfo& disk) {
    // A disk that reports no media name is named by its kernel name, and Linux names every SCSI and USB
    // disk "sd" + letter: that name must not make it a memory card.
    const std::string& name = disk.name == disk.id ? std::string() : disk.name;
    // With id and name both "sdb" and the bus "USB", the text is " usb" and nothing matches; the
    // bus "SD" matches by itself, whatever the name.
    const std::string text = asciiLower(name + " " + disk.busProtocol);
    return text.find("sd") != std::string::npos || text.find("card") != std::string::npos;
}

}  // namespace

std::string kindLabel(const DiskInfo& disk) {
    // The card test precedes the USB test, so a card in a USB reader whose media name contains
    // "card" is labelled a memory card.
    if (isMemoryCard(disk)) return t("Scheda di memoria", "Memory card");
    if (asciiLower(disk.busProtocol).find("usb") != std::string::npos)
        return t("Chiavetta o disco USB", "USB stick or drive");
    return t("Disco esterno", "External drive");
}

std::string symbolName(const DiskInfo& disk) { return isMemoryCard(disk) ? "sdcard" : "externaldrive"; }

std::string title(const DiskInfo& disk) {
    std::string head;
    // Labels are joined with commas, "A" and "B" giving "A, B"; the disk's name stands in only
    // when there are no volumes.
    for (const std::string& volume : disk.volumes) head += (head.empty() ? "" : ", ") + volume;
    if (disk.volumes.empty()) head = disk.name;
    return head + " — " + formatBytes(disk.size);
}

std::string subtitle(const DiskInfo& disk) {
    std::string text;
    for (const std::string& part : {kindLabel(disk), disk.name, disk.busProtocol, disk.id}) {
        // Skipping empty parts, such as an unknown bus, avoids two separators in a row.
        if (part.empty()) continue;
        if (!text.empty()) text += " · ";
        text += part;
    }
    return text;
}

}  // namespace tessora::DiskAccess
