// Section tables that point every entry at the same large stretch of the
// file: Hashes and Anomalies measure each byte a bounded number of times
// (identical ranges once, distinct overlapping ones up to twice the file
// size, the rest left out with a reason), and what they do measure agrees
// with python3-pefile. The client's 10 s read limit catches a server that
// measures once per section (minutes for these files).
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <utility>

#include "support/command.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// With these values the identical case names 4128768 bytes per section, over 4 GB if each of the
// 1024 were read separately. The 1024 section headers, 40 bytes each in the PE format, take 40960
// bytes and so end below kRawStart.
constexpr uint64_t kFileSize = 4u << 20;
constexpr uint32_t kRawStart = 0x10000;
constexpr unsigned kSections = 1024;

// "<index> <md5> <sha256> <entropy>" for each section index given, each
// distinct raw range read and measured once.
constexpr char kPefileScript[] = R"PY(
import sys
import pefile

pe = pefile.PE(sys.argv[1], fast_load=True)
seen = {}
for index in map(int, sys.argv[2:]):
    s = pe.sections[index]
    key = (s.PointerToRawData, s.SizeOfRawData)
    if key not in seen:
        seen[key] = "%s %s %.12f" % (s.get_hash_md5(), s.get_hash_sha256(), s.get_entropy())
    print(index, seen[key])
)PY";

// kSections sections over random bytes; `raw_at(i)` is section i's raw data
// offset, which runs to the end of the file.
template <typename RawAt>
std::string Bomb(const std::string& name, RawAt raw_at) {
    PeBuilder pe;
    pe.optional.SizeOfHeaders = kRawStart;
    // Ends where the last section does: index 1023 starts at 1024 * 0x1000 and spans one more
    // 0x1000.
    pe.optional.SizeOfImage = (kSections + 1) * 0x1000;
    for (unsigned i = 0; i < kSections; ++i) {
        // Must stay below kFileSize, or the size computed from it on the next line wraps to a huge
        // value.
        const uint32_t raw = raw_at(i);
        pe.AddSection(".b", (i + 1) * 0x1000, 0x1000, raw, static_cast<uint32_t>(kFileSize - raw), 0x40000040);
    }
    pe.file_size = static_cast<int64_t>(kFileSize);
    // The fixed seed gives the same file, and so the same hashes, on every run.
    std::mt19937 random(35);
    // Fills everything from kRawStart to the end of the file, so whatever offset a case picks, its
    // range holds random bytes.
    Bytes content(kFileSize - kRawStart);
    for (uint8_t& byte : content) byte = static_cast<uint8_t>(random() % 200);  // entropy below 8, not trivial
    pe.Patch(kRawStart, content);
    return WriteTempFile(pe.Build(), name);
}

cJSON* Result(const HttpResponse& r, const char* info) {
    cJSON* json = cJSON_Parse(r.body.c_str());
    return json ? cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(json, "result"), info) : nullptr;
}

struct Case {
    const char* name;
    uint32_t (*raw_at)(unsigned);
    bool all_measured;  // identical ranges: one measure serves every section
};
// GoogleTest calls this to show the parameter in its output; without it the struct would be dumped
// as raw bytes, pointers included.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SectionTableBomb : public ::testing::TestWithParam<Case> {};

TEST_P(SectionTableBomb, HashesMeasureEachRangeOnceWithinTheFileBound) {
    const std::string path = Bomb(std::string(GetParam().name) + ".exe", GetParam().raw_at);
    OpenOnShared(path);
    const HttpResponse r = Call("Hashes");
    ASSERT_EQ(r.status, 200) << "no reply within the read limit: " << r.body.substr(0, 200);
    cJSON* reply = cJSON_Parse(r.body.c_str());
    // `info`, `sections` and the items taken from them point into `reply`, so it is deleted only
    // after the last comparison.
    const cJSON* info = FindPath(cJSON_GetObjectItemCaseSensitive(reply, "result"), "hashes_info");
    const cJSON* sections = cJSON_GetObjectItemCaseSensitive(info, "sections");
    // Also stops here when the array is missing, since cJSON counts a null array as 0 items; the
    // loops below dereference what they find.
    ASSERT_EQ(cJSON_GetArraySize(sections), static_cast<int>(kSections));

    std::string measured_indexes;
    // Keyed by offset and size, so the identical case adds its 4128768 bytes once, not 1024 times.
    std::set<std::pair<uint64_t, uint64_t>> distinct;
    uint64_t distinct_bytes = 0;
    bool left_out_since = false;
    for (unsigned i = 0; i < kSections; ++i) {
        const cJSON* s = cJSON_GetArrayItem(sections, static_cast<int>(i));
        const cJSON* reason = cJSON_GetObjectItemCaseSensitive(s, "hash_reason");
        const uint64_t size = static_cast<uint64_t>(cJSON_GetObjectItemCaseSensitive(s, "hashed_size_dec")->valuedouble);
        if (reason) {
            EXPECT_STREQ(reason->valuestring,
                         "Not measured: the distinct raw data ranges measured before it already add up to twice "
                         "the file size (sections that overlap)");
            EXPECT_EQ(size, 0u);
            EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(s, "md5")->valuestring, "");
            left_out_since = true;
            continue;
        }
        EXPECT_FALSE(left_out_since) << "section " << i << " measured after one was left out (ranges grow)";
        // The leading space separates the index from the path or from the index before it on the
        // command line.
        measured_indexes += " " + std::to_string(i);
        const uint64_t offset =
            static_cast<uint64_t>(cJSON_GetObjectItemCaseSensitive(s, "raw_data_offset_foa_dec")->valuedouble);
        if (distinct.emplace(offset, size).second) distinct_bytes += size;
    }
    // In the overlapping case sections 0 and 1 add up to 4128768 + 4128256 = 8257024 of the
    // 8388608 bytes allowed. The 131584 left cannot hold even the shortest range, 3604992 bytes
    // for section 1023, so the other sections have to be left out.
    EXPECT_LE(distinct_bytes, 2 * kFileSize);
    if (GetParam().all_measured) EXPECT_FALSE(left_out_since);
    else EXPECT_TRUE(left_out_since);

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // script before Python opens it.
    std::ofstream(TempDir() + "/bomb_sections.py") << kPefileScript;
    // Error output is merged in so that a Python traceback appears in the failure message below.
    const CommandResult pefile =
        RunCommand("/usr/bin/python3 '" + TempDir() + "/bomb_sections.py' '" + path + "'" + measured_indexes + " 2>&1");
    ASSERT_EQ(pefile.status, 0) << pefile.output;
    const std::vector<std::string> lines = Lines(pefile.output);
    // Without this, a run that measured no section would pass with nothing compared.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        unsigned index = 0;
        // One byte more than the 32 and 64 hex digits, for the terminator that sscanf writes.
        char md5[33], sha256[65];
        double entropy = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%u %32s %64s %lf", &index, md5, sha256, &entropy), 4) << line;
        const cJSON* s = cJSON_GetArrayItem(sections, static_cast<int>(index));
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(s, "md5")->valuestring, md5) << index;
        EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(s, "sha256")->valuestring, sha256) << index;
        // The script prints 12 decimals, so its rounding is far below this tolerance; the
        // remainder allows for floating-point sums done in another order.
        EXPECT_NEAR(cJSON_GetObjectItemCaseSensitive(s, "entropy")->valuedouble, entropy, 1e-9) << index;
    }
    cJSON_Delete(reply);
}

TEST_P(SectionTableBomb, AnomaliesCheckEntropyWithinTheFileBound) {
    // The suffix keeps this file apart from the one the Hashes test writes for the same case.
    OpenOnShared(Bomb(std::string(GetParam().name) + "_anomalies.exe", GetParam().raw_at));
    const HttpResponse r = Call("Anomalies");
    ASSERT_EQ(r.status, 200) << "no reply within the read limit: " << r.body.substr(0, 200);
    cJSON* reply = cJSON_Parse(r.body.c_str());
    const cJSON* reason =
        FindPath(cJSON_GetObjectItemCaseSensitive(reply, "result"), "anomalies_info.entropy_reason");
    if (GetParam().all_measured) {
        EXPECT_EQ(reason, nullptr);
    } else {
        // Fatal, because the next line dereferences `reason`.
        ASSERT_NE(reason, nullptr) << r.body.substr(0, 400);
        EXPECT_NE(std::string(reason->valuestring).find("sections was not checked"), std::string::npos);
    }
    cJSON_Delete(reply);
}

// In the overlapping case each section starts 0x200 later and is 0x200 shorter than the one
// before, so no two ranges are equal; the last starts at 0x8FE00, well inside the file. The case
// names become test names, which GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Ranges, SectionTableBomb,
    ::testing::Values(Case{"identical", [](unsigned) { return kRawStart; }, true},
                      Case{"overlapping", [](unsigned i) { return kRawStart + i * 0x200; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
