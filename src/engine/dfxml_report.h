#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.h"

namespace tessora {

/// A library the program ran with, as DFXML's <library name=... version=...> names it.
struct DfxmlLibrary {
    std::string name;
    std::string version;
};

/// What a DFXML report says besides the files: the program, the run and the media it read.
struct DfxmlRun {
    std::string programVersion;              ///< "0.1.0"
    std::string commandLine;                 ///< as typed; empty: not reported
    std::vector<DfxmlLibrary> libraries;     ///< run-time libraries worth naming (the digest's)
    Date started;                            ///< when the run began
    Date finished;                           ///< when the last file was written
    std::string mediaPath;                   ///< the image file or device read
    std::int64_t mediaSize = 0;              ///< in bytes
    std::optional<std::string> mediaSha256;  ///< hex digest of the whole media, when it was computed
};

/// The namespace of Tessora's own elements in the report (name source, original name and folder,
/// details, end time), which DFXML readers that do not know them pass over.
inline constexpr std::string_view kTessoraXMLNamespace = "urn:tessora:dfxml";

/// The DFXML report's file name.
std::string dfxmlReportFileName();

/// `text` as XML character data: & < > " escaped, carriage returns kept as a reference, bytes that
/// are not UTF-8 and characters XML 1.0 forbids (control characters, U+FFFE, U+FFFF) replaced by
/// U+FFFD. The result is valid UTF-8 whatever `text` holds.
std::string xmlEscaped(std::string_view text);

/// `date` in ISO 8601 in the process's local time zone with its UTC offset ("2021-07-14T10:20:30+02:00"),
/// milliseconds added when there are any. FAT dates are local times read in the same zone, so they come
/// back with the wall-clock time the card holds, as the CSV report shows them.
std::string isoDate(Date date);

/// The DFXML document (schema 1.2.0) of a run that wrote the files of `written`: one <fileobject>
/// each, with its path below the destination, size, allocation state when known, date, byte runs on
/// the media, details and, when `sha256` holds one at its index, the file's SHA-256.
std::string dfxmlText(const DfxmlRun& run, const std::vector<CarvedFile>& written,
                      const std::vector<std::string>& sha256);

/// Writes dfxmlText to `path` as writeReport writes the CSV report: atomically, never replacing an
/// existing file (the first free numbered variant is taken: "report_2.xml"), also on file systems that
/// can neither rename nor link exclusively. Returns the path written; raises RecoveryError::failed.
std::string writeDfxmlReport(const DfxmlRun& run, const std::vector<CarvedFile>& written,
                             const std::vector<std::string>& sha256, const std::string& path);

}  // namespace tessora
