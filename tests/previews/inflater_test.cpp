#include "previews/inflater.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "support/fixture_tool.h"

namespace tessora {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The text every stream below holds: long enough for several deflate blocks and the output's steps.
Bytes text() {
    std::string s;
    for (int i = 0; i < 60000; ++i) s += std::to_string(i * 7919 % 100003) + (i % 13 == 0 ? "\n" : " ");
    return Bytes(s.begin(), s.end());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The raw deflate stream of the first member of a ZIP written by Info-ZIP (sizes in its local header).
Bytes firstMemberData(const Bytes& zip) {
    const ByteSpan bytes(zip);
    const std::size_t at = 30 + readLE16(bytes, 26) + readLE16(bytes, 28);
    const std::size_t size = readLE32(bytes, 18);
    return Bytes(zip.begin() + static_cast<std::ptrdiff_t>(at), zip.begin() + static_cast<std::ptrdiff_t>(at + size));
}

struct Streams {
    Bytes original;
    Bytes raw;      // as a ZIP member holds it
    Bytes wrapped;  // with the zlib header and Adler-32, as a PDF stream holds it
};

Streams makeStreams(testing::FixtureTool& sh) {
    Streams s{text(), {}, {}};
    writeFile(sh.folder() / "text.txt", s.original);
    // The temporary folder's name needs no quoting inside the script's own quotes.
    const std::string folder = "\"" + sh.folder().string() + "\"";
    s.raw = firstMemberData(sh.make("'cd " + folder + " && exec zip -q -X -9 \"$0\" text.txt'", "text.zip"));
    s.wrapped = sh.stream("'exec zlib-flate -compress < " + folder + "/text.txt'", "text.zlib");
    return s;
}

TEST(Inflater, StreamsWrittenByRealToolsInflateToTheirText) {
    testing::FixtureTool sh("/bin/sh -c", "inflater-test");
    if (!testing::toolInstalled("/usr/bin/zip") || !testing::toolInstalled("/usr/bin/zlib-flate"))
        GTEST_SKIP() << "zip or zlib-flate (qpdf) is not installed";
    const Streams s = makeStreams(sh);
    ASSERT_GT(s.raw.size(), 100u);
    ASSERT_GT(s.wrapped.size(), 100u);
    const std::size_t size = s.original.size();

    struct Case {
        const char* name;
        const Bytes* data;
        bool zlibWrapped;
        std::size_t limit;
        bool inflates;
    };
    const Case cases[] = {
        {"raw, room to spare", &s.raw, false, size * 2, true},
        {"raw, limit exactly the size", &s.raw, false, size, true},
        {"raw, one byte short of the limit", &s.raw, false, size - 1, false},
        {"zlib, room to spare", &s.wrapped, true, size * 2, true},
        {"zlib, one byte short of the limit", &s.wrapped, true, size - 1, false},
        // Each wrapping read as the other is no valid stream.
        {"raw read as zlib", &s.raw, true, size * 2, false},
        {"zlib read as raw", &s.wrapped, false, size * 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = inflateStream(*c.data, c.zlibWrapped, c.limit);
        ASSERT_EQ(out.has_value(), c.inflates);
        if (out) {
            EXPECT_EQ(*out, s.original);
        }
    }
}

TEST(Inflater, CutOrDamagedStreamsAreRefused) {
    testing::FixtureTool sh("/bin/sh -c", "inflater-test");
    if (!testing::toolInstalled("/usr/bin/zip") || !testing::toolInstalled("/usr/bin/zlib-flate"))
        GTEST_SKIP() << "zip or zlib-flate (qpdf) is not installed";
    const Streams s = makeStreams(sh);
    const std::size_t limit = s.original.size() * 2;
    for (const bool zlibWrapped : {false, true}) {
        SCOPED_TRACE(zlibWrapped ? "zlib" : "raw");
        const Bytes& whole = zlibWrapped ? s.wrapped : s.raw;
        // A stream cut anywhere needs bytes it was not given.
        for (const std::size_t keep : {std::size_t{0}, std::size_t{1}, whole.size() / 2, whole.size() - 1}) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep));
            EXPECT_FALSE(inflateStream(cut, zlibWrapped, limit)) << "kept " << keep;
        }
        // Foreign bytes from the middle on: no stream that ends with the text's check.
        Bytes foreign = whole;
        for (std::size_t i = foreign.size() / 2; i < foreign.size(); ++i)
            foreign[i] = static_cast<std::uint8_t>(i * 131);
        const auto out = inflateStream(foreign, zlibWrapped, limit);
        if (zlibWrapped) {
            EXPECT_FALSE(out);
        } else {
            EXPECT_TRUE(!out || *out != s.original);
        }
    }
}

}  // namespace
}  // namespace tessora
