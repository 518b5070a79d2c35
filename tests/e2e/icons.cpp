// Icons: windres-built groups from .ico and .cur files written byte by byte
// (the rebuilt file is the one that went in, and what `wrestool -x -t 14`
// or `-t 12` writes), byte-built groups with missing, empty,
// foreign-language and mis-sized members, and every icon and cursor group of
// Wine's DLLs against wrestool.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/mingw_programs.h"
#include "support/pe_builder.h"
#include "support/reloc_resource_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

struct Reply {
    std::string body;
    cJSON* json = nullptr;
    explicit Reply(const std::vector<std::string>& params = {})
        : body(Call("Icons", params).body), json(cJSON_Parse(body.c_str())) {}
    ~Reply() { cJSON_Delete(json); }
    const cJSON* At(const std::string& path) const { return FindPath(json, "result." + path); }
    std::string Text(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsString(item) ? item->valuestring : "<missing " + path + ">";
    }
    double Number(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsNumber(item) ? item->valuedouble : -1;
    }
};

std::string Unbase64(const std::string& text) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const size_t value = alphabet.find(c);
        if (value == std::string::npos) continue;  // "=" padding
        bits = bits << 6 | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>(bits >> count & 0xFF);
        }
    }
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8 & 0xFF);
}
void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

struct IcoImage {
    uint8_t width, height, colors;
    uint16_t bit_count;
    std::string data;
    uint16_t hotspot_x = 0, hotspot_y = 0;  // a cursor's, in place of planes and bit count
};

// A device-independent bitmap as icons hold it: the header (height doubled
// for the AND mask), the pixels, the mask.
std::string Dib(uint32_t side, uint16_t bit_count, char fill) {
    std::string out;
    Put32(out, 40);
    Put32(out, side);
    Put32(out, side * 2);
    Put16(out, 1);
    Put16(out, bit_count);
    out += std::string(24, '\0');
    if (bit_count <= 8) out += std::string(4u << bit_count, '\x40');  // palette
    const uint32_t row = (side * bit_count + 31) / 32 * 4;
    const uint32_t mask_row = (side + 31) / 32 * 4;
    out += std::string(row * side, fill);
    out += std::string(mask_row * side, '\0');
    return out;
}

std::string Png() {
    std::string out = "\x89PNG\r\n\x1A\n";
    Put32(out, 0x0D000000);  // the IHDR length in big-endian order
    out += "IHDR";
    out += std::string("\0\0\1\0\0\0\1\0\x08\x06\0\0\0", 13);
    out += "\x5c\x72\xa8\x66";
    return out;
}

// An .ico (type 1) or .cur (type 2) file: ICONDIR, the entries, the images
// one after another.
std::string Ico(const std::vector<IcoImage>& images, uint16_t type = 1) {
    std::string out;
    Put16(out, 0);
    Put16(out, type);
    Put16(out, static_cast<uint32_t>(images.size()));
    uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
    for (const IcoImage& image : images) {
        out += static_cast<char>(image.width);
        out += static_cast<char>(image.height);
        out += static_cast<char>(image.colors);
        out += '\0';
        Put16(out, type == 1 ? 1 : image.hotspot_x);
        Put16(out, type == 1 ? image.bit_count : image.hotspot_y);
        Put32(out, static_cast<uint32_t>(image.data.size()));
        Put32(out, offset);
        offset += static_cast<uint32_t>(image.data.size());
    }
    for (const IcoImage& image : images) out += image.data;
    return out;
}

const std::string kAppIco = Ico({{16, 16, 0, 32, Dib(16, 32, '\x7f')}, {32, 32, 16, 4, Dib(32, 4, '\x12')},
                                 {0, 0, 0, 32, Png()}});
const std::string kDocIco = Ico({{48, 48, 0, 8, Dib(48, 8, '\x03')}});

// icons.dll: group 1 (three images, English) and group 2 (one image,
// German), built once per test program.
const std::string& WindresDll() {
    static const std::string path = mingw::BuildWithResources(
        TempDir(), "icons", "LANGUAGE 0x09, 0x01\n1 ICON \"app.ico\"\nLANGUAGE 0x07, 0x01\n2 ICON \"doc.ico\"\n",
        {{"app.ico", kAppIco}, {"doc.ico", kDocIco}}, true);
    return path;
}

// Each group's rebuilt .ico against the file wrestool writes for it
// (wrestool names it <file>_14_<name>[_<language>].ico, without the
// language when it is 1033); returns the groups compared. wrestool's file
// is the .ico followed by as many bytes of its buffer as the group resource
// has, never written (its size count starts from the group's size): whatever
// its memory held, so only their number is compared.
//
// Cursor groups (`cursors`) are compared with `wrestool -x -t 12`, whose
// entries state the RT_CURSOR resource's byte count, 4 more than the image
// (its hotspot is in the entry): that count is compared as such.
struct GroupKind {
    const char* type;
    const char* info;
    const char* extension;
    std::vector<std::string> params;
};
const GroupKind kIconKind = {"14", "icons_info", ".ico", {}};
const GroupKind kCursorKind = {"12", "cursors_info", ".cur", {"cursors"}};

// wrestool's .cur: the entries' byte counts (at 14 + 16 * i) 4 more.
std::string AsWrestoolWritesCursors(std::string cur) {
    const uint16_t count = static_cast<uint8_t>(cur[4]) | static_cast<uint8_t>(cur[5]) << 8;
    for (uint16_t i = 0; i < count; ++i) {
        const size_t at = 6 + 16 * i + 8;
        uint32_t size = 0;
        for (int b = 3; b >= 0; --b) size = size << 8 | static_cast<uint8_t>(cur[at + b]);
        size += 4;
        for (int b = 0; b < 4; ++b) cur[at + b] = static_cast<char>(size >> (8 * b) & 0xFF);
    }
    return cur;
}

int ExpectSameAsWrestool(const std::string& path, const std::string& label, const GroupKind& kind = kIconKind) {
    const std::string out = TempDir() + "/wrestool_" + label + "_" + kind.type;
    std::filesystem::create_directories(out);
    const CommandResult extracted =
        RunCommand("wrestool -x -t " + std::string(kind.type) + " -o '" + out + "/' '" + path + "' 2>&1");
    EXPECT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(extracted.output, "") << "wrestool warned";
    OpenOnShared(path);
    const Reply r(kind.params);
    const std::string base = std::filesystem::path(path).filename().string();
    const int groups = static_cast<int>(r.Number(std::string(kind.info) + ".group_count"));
    const bool cursors = kind.extension == std::string(".cur");
    for (int i = 0; i < groups; ++i) {
        const std::string g = std::string(kind.info) + ".groups." + std::to_string(i) + ".";
        const cJSON* id = r.At(g + "resource_id_dec");
        const std::string name = id ? std::to_string(id->valueint) : r.Text(g + "resource_name");
        const int language = static_cast<int>(r.Number(g + "language_id_dec"));
        const std::string file = out + "/" + base + "_" + kind.type + "_" + name +
                                 (language == 1033 ? "" : "_" + std::to_string(language)) + kind.extension;
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(r.Number(g + "problem_count"), 0) << label << " " << g;
        const std::string rebuilt = Unbase64(r.Text(g + (cursors ? "cur_base64" : "ico_base64")));
        EXPECT_EQ(r.Number(g + (cursors ? "cur_size_dec" : "ico_size_dec")), static_cast<double>(rebuilt.size()));
        const std::string ico = cursors ? AsWrestoolWritesCursors(rebuilt) : rebuilt;
        const std::string written = ReadFile(file);
        const size_t tail = static_cast<size_t>(r.Number(g + "data_size_dec"));
        EXPECT_TRUE(written.size() == ico.size() + tail && written.compare(0, ico.size(), ico) == 0)
            << label << ": group " << name << " differs from " << file;
    }
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(out)) files += entry.is_regular_file();
    EXPECT_EQ(static_cast<size_t>(groups), files) << label;
    return groups;
}

TEST(Icons, WindresGroupsAreTheIcoFilesThatWentIn) {
    ASSERT_FALSE(WindresDll().empty()) << mingw::kResourceToolsFailed;
    EXPECT_EQ(ExpectSameAsWrestool(WindresDll(), "windres"), 2);
    const Reply r;
    EXPECT_EQ(r.Text("message"), "Icon groups rebuilt successfully");
    const std::string g = "icons_info.groups.0.";
    EXPECT_EQ(r.Text(g + "language_id_desc"), "English (United States)");
    EXPECT_EQ(r.Number(g + "stated_count"), 3);
    EXPECT_EQ(r.Number(g + "image_count"), 3);
    EXPECT_EQ(Unbase64(r.Text(g + "ico_base64")), kAppIco);
    EXPECT_EQ(r.Number(g + "images.1.width"), 32);
    EXPECT_EQ(r.Number(g + "images.1.color_count"), 16);
    EXPECT_EQ(r.Number(g + "images.1.bit_count"), 4);
    EXPECT_EQ(r.Text(g + "images.1.format"), "BMP (device-independent bitmap)");
    EXPECT_EQ(r.Number(g + "images.2.width"), 256);
    EXPECT_EQ(r.Number(g + "images.2.height"), 256);
    EXPECT_EQ(r.Text(g + "images.2.format"), "PNG");
    EXPECT_EQ(r.Number(g + "images.2.size_dec"), static_cast<double>(Png().size()));
    EXPECT_EQ(r.Text("icons_info.groups.1.language_id_desc"), "German (Germany)");
    EXPECT_EQ(Unbase64(r.Text("icons_info.groups.1.ico_base64")), kDocIco);
}

// A cursor of two images (a 1-bit and a 32-bit bitmap, each with its
// hotspot), and the DLL that holds it as group 1 (English) and group 7
// (German), built once per test program.
const std::string kArrowCur = Ico({{32, 32, 0, 1, Dib(32, 1, '\x55'), 5, 7}, {16, 16, 0, 32, Dib(16, 32, '\x7f'), 3, 4}}, 2);

const std::string& WindresCursorDll() {
    static const std::string path = mingw::BuildWithResources(
        TempDir() + "/cursors", "cursors",
        "LANGUAGE 0x09, 0x01\n1 CURSOR \"arrow.cur\"\nLANGUAGE 0x07, 0x01\n7 CURSOR \"arrow.cur\"\n",
        {{"arrow.cur", kArrowCur}}, true);
    return path;
}

TEST(Icons, CursorGroupsAreTheCurFilesThatWentIn) {
    ASSERT_FALSE(WindresCursorDll().empty()) << mingw::kResourceToolsFailed;
    EXPECT_EQ(ExpectSameAsWrestool(WindresCursorDll(), "windres", kCursorKind), 2);
    const Reply r({"cursors"});
    EXPECT_EQ(r.Text("message"), "Cursor groups rebuilt successfully");
    const std::string g = "cursors_info.groups.1.";
    EXPECT_EQ(r.Text(g + "language_id_desc"), "German (Germany)");
    EXPECT_EQ(Unbase64(r.Text(g + "cur_base64")), kArrowCur);
    // What icotool reads in the rebuilt file: sizes, depths and hotspots.
    const std::string cur = TempDir() + "/rebuilt.cur";
    std::ofstream(cur, std::ios::binary) << Unbase64(r.Text(g + "cur_base64"));
    const CommandResult listed = RunCommand("icotool -l '" + cur + "' 2>&1");
    EXPECT_EQ(listed.output,
              "--cursor --index=1 --width=32 --height=32 --bit-depth=1 --palette-size=2 --hotspot-x=5 --hotspot-y=7\n"
              "--cursor --index=2 --width=16 --height=16 --bit-depth=32 --palette-size=0 --hotspot-x=3 --hotspot-y=4\n");
    for (int i = 0; i < 2; ++i) {
        const std::string image = g + "images." + std::to_string(i) + ".";
        EXPECT_EQ(r.Number(image + "cursor_id_dec"), i == 0 ? 3 : 4);
        EXPECT_EQ(r.Number(image + "width"), i == 0 ? 32 : 16);
        EXPECT_EQ(r.Number(image + "height"), i == 0 ? 32 : 16);
        EXPECT_EQ(r.Number(image + "hotspot_x"), i == 0 ? 5 : 3);
        EXPECT_EQ(r.Number(image + "hotspot_y"), i == 0 ? 7 : 4);
        EXPECT_EQ(r.At(image + "color_count"), nullptr);
    }
    // Without the parameter: the icon groups, of which this file has none.
    const Reply icons;
    EXPECT_EQ(icons.Text("message"), "No icon group resource");
    EXPECT_EQ(icons.Number("icons_info.group_count"), 0);
    EXPECT_EQ(Call("Icons", {"cursor"}).body, "{\"status\":\"error\",\"error\":\"Invalid parameters\"}");
}

// ---- a byte-built tree ----

struct Leaf {
    uint16_t type, id, language;
    std::string bytes;
};

// Lays out the tree (types, then IDs, then languages, each in ascending
// order) at RVA 0x2000: the directories, the data entries, then the bytes.
void OpenWithLeaves(const std::vector<Leaf>& leaves) {
    std::map<uint16_t, std::map<uint16_t, std::map<uint16_t, const Leaf*>>> tree;
    for (const Leaf& leaf : leaves) tree[leaf.type][leaf.id][leaf.language] = &leaf;
    uint32_t next = 0;
    const auto take = [&](size_t entries) {
        const uint32_t at = next;
        next += static_cast<uint32_t>(16 + 8 * entries);
        return at;
    };
    // The directories' places first, so that the data entries follow them.
    std::vector<uint32_t> places;
    places.push_back(take(tree.size()));
    for (const auto& [type, names] : tree) {
        places.push_back(take(names.size()));
        for (const auto& [id, languages] : names) places.push_back(take(languages.size()));
    }
    uint32_t data_entry = next;
    uint32_t bytes_at = data_entry + static_cast<uint32_t>(16 * leaves.size());
    PeBuilder pe;
    pe.AddSection(".rsrc", 0x2000, 0x8000, 0x400, 0x8000, 0x40000040);
    ResourceLayout res;
    size_t place = 0;
    const uint32_t root = places[place++];
    std::vector<ResEntry> types;
    for (const auto& [type, names] : tree) {
        const uint32_t type_dir = places[place++];
        types.push_back(IdToDir(type, type_dir));
        std::vector<ResEntry> ids;
        for (const auto& [id, languages] : names) {
            const uint32_t name_dir = places[place++];
            ids.push_back(IdToDir(id, name_dir));
            std::vector<ResEntry> langs;
            for (const auto& [language, leaf] : languages) {
                langs.push_back(IdToData(language, data_entry));
                res.Data(data_entry, 0x2000 + bytes_at, static_cast<uint32_t>(leaf->bytes.size()), 0);
                pe.PutAtRva(0x2000 + bytes_at, Bytes(leaf->bytes.begin(), leaf->bytes.end()));
                data_entry += 16;
                bytes_at += static_cast<uint32_t>((leaf->bytes.size() + 7) / 8 * 8);
            }
            res.Directory(name_dir, langs);
        }
        res.Directory(type_dir, ids);
    }
    res.Directory(root, types);
    pe.PutAtRva(0x2000, res.bytes());
    pe.SetDirectory(2, 0x2000, data_entry);
    OpenOnShared(WriteTempFile(pe.Build()));
}

std::string GroupEntry(uint8_t side, uint16_t bit_count, uint32_t bytes, uint16_t id) {
    std::string out;
    out += static_cast<char>(side);
    out += static_cast<char>(side);
    out += '\0';
    out += '\0';
    Put16(out, 1);
    Put16(out, bit_count);
    Put32(out, bytes);
    Put16(out, id);
    return out;
}

TEST(Icons, MissingEmptyForeignAndMisSizedMembersAreReportedNotFollowed) {
    const std::string one = Dib(16, 32, '\x11');
    const std::string five = "12345678";
    std::string group;
    Put16(group, 0);
    Put16(group, 1);
    Put16(group, 6);  // six stated, five present
    group += GroupEntry(16, 32, static_cast<uint32_t>(one.size()), 1);
    group += GroupEntry(16, 32, 100, 2);   // no RT_ICON 2
    group += GroupEntry(16, 32, 100, 3);   // empty
    group += GroupEntry(16, 32, 100, 4);   // only in another language
    group += GroupEntry(24, 8, 100, 5);    // 8 bytes, not 100
    OpenWithLeaves({{3, 1, 0, one}, {3, 3, 0, ""}, {3, 4, 0x409, one}, {3, 5, 0, five}, {14, 1, 0, group},
                    {14, 2, 0, std::string(2, '\0')}});
    const Reply r;
    const std::string g = "icons_info.groups.0.";
    EXPECT_EQ(r.Number(g + "stated_count"), 6);
    EXPECT_EQ(r.Number(g + "image_count"), 2);
    EXPECT_EQ(r.Number(g + "images.0.icon_id_dec"), 1);
    EXPECT_EQ(r.Number(g + "images.1.icon_id_dec"), 5);
    EXPECT_EQ(r.Number(g + "images.1.size_dec"), 8);
    EXPECT_EQ(r.Number(g + "missing_count"), 3);
    EXPECT_EQ(r.Text(g + "missing.0.reason"), "No RT_ICON resource of this ID in the group's language");
    EXPECT_EQ(r.Text(g + "missing.1.reason"), "The RT_ICON resource is empty");
    EXPECT_EQ(r.Number(g + "missing.2.icon_id_dec"), 4);
    EXPECT_EQ(r.Text(g + "problems.0"), "The group states 6 entries, the resource holds 5; those are read");
    EXPECT_EQ(r.Text(g + "problems.1"),
              "Icon 5: the group states 100 bytes, the RT_ICON resource holds 8; the .ico file states the latter");
    // The rebuilt file holds the two images found, well-formed.
    std::string expected;
    Put16(expected, 0);
    Put16(expected, 1);
    Put16(expected, 2);
    expected += GroupEntry(16, 32, static_cast<uint32_t>(one.size()), 0).substr(0, 12);
    Put32(expected, 6 + 2 * 16);
    expected += GroupEntry(24, 8, 8, 0).substr(0, 12);
    Put32(expected, static_cast<uint32_t>(6 + 2 * 16 + one.size()));
    expected += one + five;
    EXPECT_TRUE(Unbase64(r.Text(g + "ico_base64")) == expected);
    // A group too short for its header.
    EXPECT_EQ(r.Text("icons_info.groups.1.problems.0"), "The group's header needs 6 bytes, the resource holds 2");
    EXPECT_TRUE(cJSON_IsFalse(r.At("icons_info.groups.1.rebuilt")));
}

TEST(Icons, CursorWithoutImageAndMisSizedCursor) {
    const std::string image = Dib(16, 1, '\x11');
    std::string group;
    Put16(group, 0);
    Put16(group, 2);
    Put16(group, 2);
    for (const auto& [id, size] : {std::pair<uint16_t, uint32_t>{1, 3}, {2, 99}}) {
        Put16(group, 16);  // width, then twice the height
        Put16(group, 32);
        Put16(group, 1);
        Put16(group, 1);
        Put32(group, size);
        Put16(group, id);
    }
    std::string hotspot;
    Put16(hotspot, 9);
    Put16(hotspot, 2);
    OpenWithLeaves({{1, 1, 0, "\x01\x00\x02"}, {1, 2, 0, hotspot + image}, {12, 1, 0, group}});
    const Reply r({"cursors"});
    const std::string g = "cursors_info.groups.0.";
    EXPECT_EQ(r.Number(g + "image_count"), 1);
    EXPECT_EQ(r.Number(g + "missing.0.cursor_id_dec"), 1);
    EXPECT_EQ(r.Text(g + "missing.0.reason"), "The RT_CURSOR resource holds no image after its hotspot");
    EXPECT_EQ(r.Text(g + "problems.0"),
              "Cursor 2: the group states 99 bytes, the RT_CURSOR resource holds " +
                  std::to_string(image.size() + 4) + "; the .cur file states the image's size without the hotspot");
    EXPECT_EQ(Unbase64(r.Text(g + "cur_base64")), Ico({{16, 16, 0, 1, image, 9, 2}}, 2));
}

TEST(Icons, SharedImagesStopAtTwiceTheFileSize) {
    // Three groups of 20 entries each naming the same 2 KiB image in a file
    // of 34 KiB: the first fits the bound (twice the file size), the others
    // are not rebuilt.
    const std::string image(2048, '\x55');
    std::string group;
    Put16(group, 0);
    Put16(group, 1);
    Put16(group, 20);
    for (int i = 0; i < 20; ++i) group += GroupEntry(32, 32, 2048, 1);
    OpenWithLeaves({{3, 1, 0, image}, {14, 1, 0, group}, {14, 2, 0, group}, {14, 3, 0, group}});
    const Reply r;
    EXPECT_TRUE(cJSON_IsTrue(r.At("icons_info.groups.0.rebuilt"))) << r.body.substr(0, 2000);
    EXPECT_TRUE(cJSON_IsFalse(r.At("icons_info.groups.1.rebuilt")));
    EXPECT_TRUE(cJSON_IsFalse(r.At("icons_info.groups.2.rebuilt")));
    EXPECT_EQ(r.Text("icons_info.groups.2.problems.0").substr(0, 12), "Not rebuilt:");
    EXPECT_EQ(r.Text("icons_info.groups.2.ico_base64"), "");
}

TEST(Icons, NoResourceTableAndNoGroup) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    OpenOnShared(WriteTempFile(pe.Build()));
    const Reply none;
    EXPECT_EQ(none.Text("message"), "No valid resource table");
    EXPECT_EQ(none.Number("icons_info.group_count"), 0);
    OpenWithLeaves({{3, 1, 0, "data"}});
    const Reply no_group;
    EXPECT_EQ(no_group.Text("message"), "No icon group resource");
}

// ---- Wine's DLLs ----

class IconsAgainstWrestool : public ::testing::TestWithParam<std::string> {};

TEST_P(IconsAgainstWrestool, EveryGroupByteForByte) {
    const std::string path = "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/" + GetParam();
    if (!std::ifstream(path)) GTEST_SKIP() << GetParam() << " is not installed";
    EXPECT_GT(ExpectSameAsWrestool(path, GetParam()), 0);
}

TEST(Icons, WineCursorGroupsAgainstWrestool) {
    for (const char* name : {"user32.dll", "comctl32.dll", "ole32.dll"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string("/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/") + name;
        if (!std::ifstream(path)) continue;
        EXPECT_GT(ExpectSameAsWrestool(path, name, kCursorKind), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, IconsAgainstWrestool,
                         ::testing::Values("shell32.dll", "user32.dll", "comctl32.dll", "notepad.exe"),
                         [](const auto& info) { return info.param.substr(0, info.param.find('.')); });

}  // namespace
