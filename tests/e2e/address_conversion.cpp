// VAToFOA, RVAToFOA, FOAToVA, VAToRVA and RVAToVA over built PE32+ files.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/cp936_texts.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

// The result is pasted in as it stands, so it must already be valid JSON. Failure differs: it
// takes plain text and quotes it.
std::string Success(const std::string& result) { return "{\"status\":\"success\",\"result\":" + result + "}"; }
std::string Failure(const std::string& error) {
    return "{\"status\":\"error\",\"result\":{\"error\":" + JsonQuote(error) + "}}";
}

// Image base 0x140000000, SizeOfImage 0x3000, file size 0x800.
std::string TwoSections() {
    // The arguments after the name are RVA, VirtualSize, raw data offset, raw data size and
    // characteristics. The effective size is the smaller of the two sizes. In .data that leaves
    // RVA 0x2200 to 0x22ff as a tail that exists in memory but has no bytes in the file, which the
    // tests below use to tell RVA rules from VA rules.
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x180, 0x400, 0x200, 0x60000020);  // effective size 0x180
    pe.AddSection(".data", 0x2000, 0x300, 0x600, 0x200, 0xC0000040);  // effective size 0x200
    return WriteTempFile(pe.Build());
}

// No sections: SizeOfImage 0x1000, file size 0x400.
std::string NoSections() { return WriteTempFile(PeBuilder().Build()); }

// A section without raw data at offset 0 and one with VirtualSize 0.
std::string ZeroSizes() {
    // The two sections are opposite cases: .bss has memory but no file bytes, .empty has file
    // bytes but no memory. The image ends at 0x2000, because .empty adds nothing to it, and the
    // file at 0x400 + 0x200 = 0x600.
    PeBuilder pe;
    pe.AddSection(".bss", 0x1000, 0x100, 0, 0, 0xC0000080);
    pe.AddSection(".empty", 0x2000, 0, 0x400, 0x200, 0x40000040);
    return WriteTempFile(pe.Build());
}

// Ranges that end at or beyond 2^32: ".top" ends at RVA 0x100000000, ".huge"
// declares 0xFFFFFFFF bytes of raw data in a file of 0x1600 bytes.
std::string TopOfRange() {
    // The sums 0xFFFFF000 + 0x1000 and 0x1400 + 0xFFFFFFFF do not fit 32 bits. A reply that adds
    // in 64 bits and one that adds in 32 bits therefore show different ends for the same section,
    // and the expected bodies hold both.
    PeBuilder pe;
    pe.AddSection(".top", 0xFFFFF000, 0x1000, 0x400, 0x1000, 0x60000020);
    pe.AddSection(".huge", 0x2000, 0x10, 0x1400, 0, 0x40000040);
    // A section header has 40 bytes and keeps SizeOfRawData at offset 16, so this address is that
    // field in the second header, the one of .huge. The section is added with size 0 and its
    // declared size set here.
    pe.PatchU32(pe.SectionTableOffset() + 40 + 16, 0xFFFFFFFF);
    // Leaves 0x1400 to 0x15ff as bytes that exist behind the start of .huge, so file offset 0x1500
    // passes the file size check and reaches the section scan.
    pe.file_size = 0x1600;
    return WriteTempFile(pe.Build());
}

// One call with its full expected reply. Each case names its own file, so one list can mix files.
struct BodyCase {
    std::string file;
    std::string interface;
    std::string param;
    std::string body;  // without the timestamp
};

// Opens the case's file on the shared server before each call, so no case depends on what an
// earlier one left open. Bodies are compared as text: the order of members, the number format and
// the spacing all count, not just the JSON values. A mismatch is recorded and the remaining cases
// still run.
void ExpectBodies(const std::vector<BodyCase>& cases) {
    for (const BodyCase& c : cases) {
        OpenOnShared(c.file);
        const HttpResponse r = Call(c.interface, {c.param});
        EXPECT_EQ(r.status, 200) << c.interface << " " << c.param;
        EXPECT_EQ(WithoutTimestamp(r.body), c.body) << c.interface << " " << c.param;
    }
}

// Scan entries of TwoSections, without their closing flag.
const std::string kTextRva =
    R"~({"section_index":1,"section_name":".text","section_rva_start_hex":"0x00001000","section_rva_start_dec":4096,)~"
    R"~("section_rva_end_hex":"0x00001180","section_rva_end_dec":4480,"section_foa_start_hex":"0x00000400",)~"
    R"~("section_foa_start_dec":1024,"is_target_section":)~";
// The end is start plus effective size, 0x2000 + 0x200 = 0x2200, and not 0x2300 as VirtualSize
// alone would give. Compare kDataVa, which does use VirtualSize.
const std::string kDataRva =
    R"~({"section_index":2,"section_name":".data","section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,)~"
    R"~("section_rva_end_hex":"0x00002200","section_rva_end_dec":8704,"section_foa_start_hex":"0x00000600",)~"
    R"~("section_foa_start_dec":1536,"is_target_section":)~";
// VA entries show the last address inside the section, not the one after it: 0x140000000 + 0x1000
// + 0x180 - 1 = 0x14000117f. The RVA entries above show start plus size, without the minus one.
const std::string kTextVa =
    R"~({"section_index":1,"section_name":".text","section_va_start_hex":"0x140001000",)~"
    R"~("section_va_start_dec":5368713216,"section_va_end_hex":"0x14000117f","section_va_end_dec":5368713599,)~"
    R"~("section_rva_start_hex":"0x00001000","section_rva_start_dec":4096,"section_virtual_size_hex":"0x00000180",)~"
    R"~("section_virtual_size_dec":384,"is_target_section":)~";
// The end follows VirtualSize: 0x140002000 + 0x300 - 1 = 0x1400022ff. So the VA scan counts the
// tail of .data as part of the section, while the RVA scan ends at 0x2200.
const std::string kDataVa =
    R"~({"section_index":2,"section_name":".data","section_va_start_hex":"0x140002000",)~"
    R"~("section_va_start_dec":5368717312,"section_va_end_hex":"0x1400022ff","section_va_end_dec":5368718079,)~"
    R"~("section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,"section_virtual_size_hex":"0x00000300",)~"
    R"~("section_virtual_size_dec":768,"is_target_section":)~";
// File ranges use the raw data size and name the last byte: 0x400 + 0x200 - 1 = 0x5ff. VirtualSize
// 0x180 plays no part here.
const std::string kTextFoa =
    R"~({"section_index":1,"section_name":".text","section_foa_start_hex":"0x00000400","section_foa_start_dec":1024,)~"
    R"~("section_foa_end_hex":"0x000005ff","section_foa_end_dec":1535,"section_rva_start_hex":"0x00001000",)~"
    R"~("section_rva_start_dec":4096,"is_target_section":)~";
// The last byte, 0x600 + 0x200 - 1 = 0x7ff, is also the last byte of the 0x800 byte file.
const std::string kDataFoa =
    R"~({"section_index":2,"section_name":".data","section_foa_start_hex":"0x00000600","section_foa_start_dec":1536,)~"
    R"~("section_foa_end_hex":"0x000007ff","section_foa_end_dec":2047,"section_rva_start_hex":"0x00002000",)~"
    R"~("section_rva_start_dec":8192,"is_target_section":)~";
// Section entries of RVAToVA. They give the same RVA range as the RVAToFOA scan, but carry no file
// offset and name their closing flag is_rva_in_section, so the two sets of fragments cannot be
// exchanged.
const std::string kTextCheck =
    R"~({"section_index":1,"section_name":".text","section_rva_start_hex":"0x00001000","section_rva_start_dec":4096,)~"
    R"~("section_rva_end_hex":"0x00001180","section_rva_end_dec":4480,"is_rva_in_section":)~";
const std::string kDataCheck =
    R"~({"section_index":2,"section_name":".data","section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,)~"
    R"~("section_rva_end_hex":"0x00002200","section_rva_end_dec":8704,"is_rva_in_section":)~";

// The image base members as each of the five interfaces prints them, with the trailing comma, so
// that the next member can follow directly. It fits the files of this part that keep the builder's
// default base; Boundaries sets another one.
const std::string kBase = R"~("image_base_hex":"0x140000000","image_base_dec":5368709120,)~";

// Full replies of RVAToFOA: a hit, a gap between sections, a file without sections and a value at
// the top of the 32-bit range.
TEST(AddressConversion, RvaToFoaReplies) {
    const std::string two = TwoSections();
    // RVA 0x2010 lies 0x10 into .data, so the file offset is 0x600 + 0x10 = 0x610. RVA 0x1800
    // falls between the end of .text at 0x1180 and the start of .data at 0x2000; its reply lists
    // both sections as misses and has no final_result. The raw strings use ~ as their delimiter
    // because the formulas contain a closing parenthesis followed by a quote, which would end a
    // plain raw string.
    ExpectBodies({
        {two, "RVAToFOA", "0x2010",
         Success(R"~({"message":"RVA converted FOA successfully","rva_to_foa_result":{"target_rva_hex":"0x00002010",)~"
                 R"~("target_rva_dec":8208,)~" + kBase + R"~("section_total_count":2,"section_scan_info":[)~" + kTextRva +
                 "false}," + kDataRva + R"~(true}],"conversion_success":true,"target_section_info":{)~"
                 R"~("section_name":".data","section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,)~"
                 R"~("section_rva_end_hex":"0x00002200","section_rva_end_dec":8704,"section_foa_start_hex":"0x00000600",)~"
                 R"~("section_foa_start_dec":1536,"section_virtual_size_hex":"0x00000300","section_virtual_size_dec":768,)~"
                 R"~("section_file_size_hex":"0x00000200","section_file_size_dec":512},"conversion_steps":[{"step":1,)~"
                 R"~("description":"Calculate VA (virtual address, auxiliary information)","formula":"",)~"
                 R"~("calculation":"VA = 0x140000000 + 0x00002010 = 0x140002010"},{"step":2,)~"
                 R"~("description":"Calculate FOA (file offset address, core result)",)~"
                 R"~("formula":"FOA=start of nodal FOA+(RVA - start of nodal RVA)",)~"
                 R"~("calculation":"FOA = 0x00000600 + (0x00002010 - 0x00002000) = 0x00000610"}],)~"
                 R"~("final_result":{"va_hex":"0x140002010","va_dec":5368717328,"foa_hex":"0x00000610","foa_dec":1552}}})~")},
        {two, "RVAToFOA", "0x1800",
         Success(R"~({"message":"RVA failed to convert FOA","rva_to_foa_result":{"target_rva_hex":"0x00001800",)~"
                 R"~("target_rva_dec":6144,)~" + kBase + R"~("section_total_count":2,"section_scan_info":[)~" + kTextRva +
                 "false}," + kDataRva + R"~(false}],"conversion_success":false,"error_type":"RVA unmatched segment",)~"
                 R"~("error_reason":"Target rva)~" CP936_LPAREN "0x00001800" CP936_RPAREN
                 R"~(Not within the RVA scope of any section, please check the validity of rva",)~"
                 R"~("all_section_rva_summary":"RVA range of all sections)~" CP936_COLON
                 R"~([.text: 0x00001000-0x00001180], [.data: 0x00002000-0x00002200]"}})~")},
        // The summary of an empty table loses its colon.
        {NoSections(), "RVAToFOA", "0x10",
         Success(R"~({"message":"RVA failed to convert FOA","rva_to_foa_result":{"target_rva_hex":"0x00000010",)~"
                 R"~("target_rva_dec":16,)~" + kBase + R"~("section_total_count":0,"section_scan_info":[],)~"
                 R"~("conversion_success":false,"error_type":"RVA unmatched segment","error_reason":"Target rva)~"
                 CP936_LPAREN "0x00000010" CP936_RPAREN
                 R"~(Not within the RVA scope of any section, please check the validity of rva",)~"
                 R"~("all_section_rva_summary":"RVA range of all sections"}})~")},
        // A parameter above 32 bits reads as 0xFFFFFFFF; the scan list ends at
        // 2^32 while the matched section's end wraps to 0.
        {TopOfRange(), "RVAToFOA", "0x100000000",
         Success(R"~({"message":"RVA converted FOA successfully","rva_to_foa_result":{"target_rva_hex":"0xffffffff",)~"
                 R"~("target_rva_dec":4294967295,)~" + kBase + R"~("section_total_count":2,"section_scan_info":[)~"
                 R"~({"section_index":1,"section_name":".top","section_rva_start_hex":"0xfffff000",)~"
                 R"~("section_rva_start_dec":4294963200,"section_rva_end_hex":"0x100000000",)~"
                 R"~("section_rva_end_dec":4294967296,"section_foa_start_hex":"0x00000400","section_foa_start_dec":1024,)~"
                 R"~("is_target_section":true}],"conversion_success":true,"target_section_info":{"section_name":".top",)~"
                 R"~("section_rva_start_hex":"0xfffff000","section_rva_start_dec":4294963200,)~"
                 R"~("section_rva_end_hex":"0x00000000","section_rva_end_dec":0,"section_foa_start_hex":"0x00000400",)~"
                 R"~("section_foa_start_dec":1024,"section_virtual_size_hex":"0x00001000","section_virtual_size_dec":4096,)~"
                 R"~("section_file_size_hex":"0x00001000","section_file_size_dec":4096},"conversion_steps":[{"step":1,)~"
                 R"~("description":"Calculate VA (virtual address, auxiliary information)","formula":"",)~"
                 R"~("calculation":"VA = 0x140000000 + 0xffffffff = 0x23fffffff"},{"step":2,)~"
                 R"~("description":"Calculate FOA (file offset address, core result)",)~"
                 R"~("formula":"FOA=start of nodal FOA+(RVA - start of nodal RVA)",)~"
                 R"~("calculation":"FOA = 0x00000400 + (0xffffffff - 0xfffff000) = 0x000013ff"}],)~"
                 R"~("final_result":{"va_hex":"0x23fffffff","va_dec":9663676415,"foa_hex":"0x000013ff","foa_dec":5119}}})~")},
    });
}

// Full replies of VAToFOA. An address below the image base is refused before the sections are
// scanned, which shows in the shape of the reply as well as in its error type.
TEST(AddressConversion, VaToFoaReplies) {
    const std::string two = TwoSections();
    // 0x140002010 minus the base is RVA 0x2010, again file offset 0x610. For 0x13fffffff, one
    // below the base, the reply has no section_scan_info and its message comes after the result
    // object; where the scan ran, the message comes first. An unmatched address also reports the
    // image size, 0x3000 for TwoSections and 0x2000 for ZeroSizes.
    ExpectBodies({
        {two, "VAToFOA", "0x140002010",
         Success(R"~({"message":"VA converted FOA successfully","va_to_foa_result":{"target_va_hex":"0x140002010",)~"
                 R"~("target_va_dec":5368717328,)~" + kBase + R"~("section_total_count":2,"section_scan_info":[)~" +
                 kTextVa + "false}," + kDataVa + R"~(true}],"conversion_success":true,"target_section_info":{)~"
                 R"~("section_name":".data","section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,)~"
                 R"~("section_foa_start_hex":"0x00000600","section_foa_start_dec":1536,)~"
                 R"~("section_virtual_size_hex":"0x00000300","section_virtual_size_dec":768},"conversion_steps":[)~"
                 R"~({"step":1,"description":"Calculate RVA (relative virtual address)",)~"
                 R"~("formula":"RVA = VA - Mirror base address",)~"
                 R"~("calculation":"RVA = 0x140002010 - 0x140000000 = 0x00002010"},{"step":2,)~"
                 R"~("description":"Calculate FOA (file offset address)",)~"
                 R"~("formula":"FOA=start of nodal FOA+(RVA - start of nodal RVA)",)~"
                 R"~("calculation":"FOA = 0x00000600 + (0x00002010 - 0x00002000) = 0x00000610"}],)~"
                 R"~("final_result":{"rva_hex":"0x00002010","rva_dec":8208,"foa_hex":"0x00000610","foa_dec":1552}}})~")},
        // The image base itself lies in the headers.
        {two, "VAToFOA", "0x140000000",
         Success(R"~({"message":"VA conversion FOA failed","va_to_foa_result":{"target_va_hex":"0x140000000",)~"
                 R"~("target_va_dec":5368709120,)~" + kBase + R"~("section_total_count":2,"section_scan_info":[)~" +
                 kTextVa + "false}," + kDataVa + R"~(false}],"conversion_success":false,)~"
                 R"~("error_type":"VA unmatched section","error_reason":"Target VA)~" CP936_LPAREN "0x140000000"
                 CP936_RPAREN R"~(Not within the VA range of any section, which may belong to unallocated memory or )~"
                 R"~(exceed the image size)~" CP936_LPAREN "0x00003000" CP936_RPAREN
                 R"~(","image_total_size_hex":"0x00003000","image_total_size_dec":12288}})~")},
        {two, "VAToFOA", "0x13fffffff",
         Success(R"~({"va_to_foa_result":{"target_va_hex":"0x13fffffff","target_va_dec":5368709119,)~" + kBase +
                 R"~("section_total_count":2,"conversion_success":false,"error_type":"VA invalid",)~"
                 R"~("error_reason":"Target VA)~" CP936_LPAREN "0x13fffffff" CP936_RPAREN
                 "Less than mirror base address" CP936_LPAREN "0x140000000" CP936_RPAREN CP936_COMMA
                 R"~(Non compliance with PE specification"},"message":"VA conversion FOA failed"})~")},
        // VirtualSize 0: the last byte lies one below the start.
        {ZeroSizes(), "VAToFOA", "0x140000010",
         Success(R"~({"message":"VA conversion FOA failed","va_to_foa_result":{"target_va_hex":"0x140000010",)~"
                 R"~("target_va_dec":5368709136,)~" + kBase + R"~("section_total_count":2,"section_scan_info":[)~"
                 R"~({"section_index":1,"section_name":".bss","section_va_start_hex":"0x140001000",)~"
                 R"~("section_va_start_dec":5368713216,"section_va_end_hex":"0x1400010ff",)~"
                 R"~("section_va_end_dec":5368713471,"section_rva_start_hex":"0x00001000","section_rva_start_dec":4096,)~"
                 R"~("section_virtual_size_hex":"0x00000100","section_virtual_size_dec":256,"is_target_section":false},)~"
                 R"~({"section_index":2,"section_name":".empty","section_va_start_hex":"0x140002000",)~"
                 R"~("section_va_start_dec":5368717312,"section_va_end_hex":"0x140001fff",)~"
                 R"~("section_va_end_dec":5368717311,"section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,)~"
                 R"~("section_virtual_size_hex":"0x00000000","section_virtual_size_dec":0,"is_target_section":false}],)~"
                 R"~("conversion_success":false,"error_type":"VA unmatched section","error_reason":"Target VA)~"
                 CP936_LPAREN "0x140000010" CP936_RPAREN
                 R"~(Not within the VA range of any section, which may belong to unallocated memory or )~"
                 R"~(exceed the image size)~" CP936_LPAREN "0x00002000" CP936_RPAREN
                 R"~(","image_total_size_hex":"0x00002000","image_total_size_dec":8192}})~")},
    });
}

// Full replies of FOAToVA. The offset is checked against the file size first and against the raw
// data ranges after that, so an offset can be inside the file and still match no section.
TEST(AddressConversion, FoaToVaReplies) {
    const std::string two = TwoSections();
    // Stands in the replies for TwoSections only. The other files have sizes of their own, 0x400,
    // 0x600 and 0x1600, which their cases spell out.
    const std::string file_size = R"~("file_total_size_hex":"0x00000800","file_total_size_dec":2048,)~";
    // 0x610 is 0x10 into the raw data of .data, so the RVA is 0x2010. 0x100 lies in the headers,
    // ahead of the first raw data at 0x400. In .huge, 0x1400 + 0xFFFFFFFF - 1 is 0x1000013fe in
    // the scan list and 0x13fe in the matched section, its low 32 bits. Offset 0x1500 gives RVA
    // 0x2100, far past that section's VirtualSize of 0x10: the conversion from a file offset does
    // not test VirtualSize.
    ExpectBodies({
        {two, "FOAToVA", "0x610",
         Success(R"~({"message":"FOA converted VA successfully","foa_to_va_result":{"target_foa_hex":"0x00000610",)~"
                 R"~("target_foa_dec":1552,)~" + kBase + file_size + R"~("section_total_count":2,"section_scan_info":[)~" +
                 kTextFoa + "false}," + kDataFoa + R"~(true}],"conversion_success":true,"target_section_info":{)~"
                 R"~("section_name":".data","section_foa_start_hex":"0x00000600","section_foa_start_dec":1536,)~"
                 R"~("section_foa_end_hex":"0x000007ff","section_foa_end_dec":2047,"section_rva_start_hex":"0x00002000",)~"
                 R"~("section_rva_start_dec":8192,"section_file_size_hex":"0x00000200","section_file_size_dec":512},)~"
                 R"~("conversion_steps":[{"step":1,"description":"Calculate RVA (relative virtual address)",)~"
                 R"~("formula":"RVA=start of RVA+(FOA - start of FOA)",)~"
                 R"~("calculation":"RVA = 0x00002000 + (0x00000610 - 0x00000600) = 0x00002010"},{"step":2,)~"
                 R"~("description":"Calculate VA (virtual address, core result)","formula":"VA=mirror base address+rva",)~"
                 R"~("calculation":"VA = 0x140000000 + 0x00002010 = 0x140002010"}],)~"
                 R"~("final_result":{"rva_hex":"0x00002010","rva_dec":8208,"va_hex":"0x140002010","va_dec":5368717328}}})~")},
        {two, "FOAToVA", "0x100",
         Success(R"~({"message":"FOA conversion VA failed","foa_to_va_result":{"target_foa_hex":"0x00000100",)~"
                 R"~("target_foa_dec":256,)~" + kBase + file_size + R"~("section_total_count":2,"section_scan_info":[)~" +
                 kTextFoa + "false}," + kDataFoa + R"~(false}],"conversion_success":false,)~"
                 R"~("error_type":"FOA unmatched section","error_reason":"Target FOA)~" CP936_LPAREN "0x00000100"
                 CP936_RPAREN R"~(Not within the file offset range of any section, which may belong to section )~"
                 R"~(alignment gap or unallocated file area","all_section_foa_summary":"FOA scope of all sections)~"
                 CP936_COLON R"~([.text: 0x00000400-0x000005ff], [.data: 0x00000600-0x000007ff]"}})~")},
        // The file size itself is past the last byte.
        {two, "FOAToVA", "2048",
         Success(R"~({"foa_to_va_result":{"target_foa_hex":"0x00000800","target_foa_dec":2048,)~" + kBase + file_size +
                 R"~("section_total_count":2,"conversion_success":false,"error_type":"FOA exceeds file size",)~"
                 R"~("error_reason":"Target FOA)~" CP936_LPAREN "0x00000800" CP936_RPAREN
                 "Exceeds total file size" CP936_LPAREN "0x00000800" CP936_RPAREN CP936_COMMA
                 R"~(Invalid file offset"},"message":"FOA conversion VA failed"})~")},
        {NoSections(), "FOAToVA", "0x10",
         Success(R"~({"message":"FOA conversion VA failed","foa_to_va_result":{"target_foa_hex":"0x00000010",)~"
                 R"~("target_foa_dec":16,)~" + kBase +
                 R"~("file_total_size_hex":"0x00000400","file_total_size_dec":1024,"section_total_count":0,)~"
                 R"~("section_scan_info":[],"conversion_success":false,"error_type":"FOA unmatched section",)~"
                 R"~("error_reason":"Target FOA)~" CP936_LPAREN "0x00000010" CP936_RPAREN
                 R"~(Not within the file offset range of any section, which may belong to section alignment gap or )~"
                 R"~(unallocated file area","all_section_foa_summary":"FOA scope of all sections"}})~")},
        // No raw data at offset 0: the last byte is 2^64 - 1 and nothing matches.
        {ZeroSizes(), "FOAToVA", "0x10",
         Success(R"~({"message":"FOA conversion VA failed","foa_to_va_result":{"target_foa_hex":"0x00000010",)~"
                 R"~("target_foa_dec":16,)~" + kBase +
                 R"~("file_total_size_hex":"0x00000600","file_total_size_dec":1536,"section_total_count":2,)~"
                 R"~("section_scan_info":[{"section_index":1,"section_name":".bss","section_foa_start_hex":"0x00000000",)~"
                 R"~("section_foa_start_dec":0,"section_foa_end_hex":"0xffffffffffffffff",)~"
                 R"~("section_foa_end_dec":1.8446744073709552e+19,"section_rva_start_hex":"0x00001000",)~"
                 R"~("section_rva_start_dec":4096,"is_target_section":false},{"section_index":2,"section_name":".empty",)~"
                 R"~("section_foa_start_hex":"0x00000400","section_foa_start_dec":1024,"section_foa_end_hex":"0x000005ff",)~"
                 R"~("section_foa_end_dec":1535,"section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,)~"
                 R"~("is_target_section":false}],"conversion_success":false,"error_type":"FOA unmatched section",)~"
                 R"~("error_reason":"Target FOA)~" CP936_LPAREN "0x00000010" CP936_RPAREN
                 R"~(Not within the file offset range of any section, which may belong to section alignment gap or )~"
                 R"~(unallocated file area","all_section_foa_summary":"FOA scope of all sections)~" CP936_COLON
                 R"~([.bss: 0x00000000-0xffffffffffffffff], [.empty: 0x00000400-0x000005ff]"}})~")},
        // Raw data declared past 2^32: the scan list ends in 64 bits, the
        // matched section's end wraps.
        {TopOfRange(), "FOAToVA", "0x1500",
         Success(R"~({"message":"FOA converted VA successfully","foa_to_va_result":{"target_foa_hex":"0x00001500",)~"
                 R"~("target_foa_dec":5376,)~" + kBase +
                 R"~("file_total_size_hex":"0x00001600","file_total_size_dec":5632,"section_total_count":2,)~"
                 R"~("section_scan_info":[{"section_index":1,"section_name":".top","section_foa_start_hex":"0x00000400",)~"
                 R"~("section_foa_start_dec":1024,"section_foa_end_hex":"0x000013ff","section_foa_end_dec":5119,)~"
                 R"~("section_rva_start_hex":"0xfffff000","section_rva_start_dec":4294963200,"is_target_section":false},)~"
                 R"~({"section_index":2,"section_name":".huge","section_foa_start_hex":"0x00001400",)~"
                 R"~("section_foa_start_dec":5120,"section_foa_end_hex":"0x1000013fe","section_foa_end_dec":4294972414,)~"
                 R"~("section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,"is_target_section":true}],)~"
                 R"~("conversion_success":true,"target_section_info":{"section_name":".huge",)~"
                 R"~("section_foa_start_hex":"0x00001400","section_foa_start_dec":5120,"section_foa_end_hex":"0x000013fe",)~"
                 R"~("section_foa_end_dec":5118,"section_rva_start_hex":"0x00002000","section_rva_start_dec":8192,)~"
                 R"~("section_file_size_hex":"0xffffffff","section_file_size_dec":4294967295},"conversion_steps":[)~"
                 R"~({"step":1,"description":"Calculate RVA (relative virtual address)",)~"
                 R"~("formula":"RVA=start of RVA+(FOA - start of FOA)",)~"
                 R"~("calculation":"RVA = 0x00002000 + (0x00001500 - 0x00001400) = 0x00002100"},{"step":2,)~"
                 R"~("description":"Calculate VA (virtual address, core result)","formula":"VA=mirror base address+rva",)~"
                 R"~("calculation":"VA = 0x140000000 + 0x00002100 = 0x140002100"}],)~"
                 R"~("final_result":{"rva_hex":"0x00002100","rva_dec":8448,"va_hex":"0x140002100","va_dec":5368717568}}})~")},
    });
}

// Full replies of VAToRVA. This conversion is a subtraction followed by a check against
// SizeOfImage; the replies hold no section list and no section count.
TEST(AddressConversion, VaToRvaReplies) {
    const std::string two = TwoSections();
    // Follows the image base in each of these replies, failures included: SizeOfImage is 0x3000,
    // or 12288.
    const std::string size = R"~("module_total_size_hex":"0x00003000","module_total_size_dec":12288,)~";
    // The start of the error shared by the two cases whose RVA is too large. It ends inside an
    // open string value, which each case continues with its own numbers and must close.
    const std::string out_of_range_head =
        R"~("error_type":"RVA out of module range","error_reason":"VA )~" CP936_ARROW
        " RVA calculation result exceeds the valid range of the module" CP936_COLON;
    // 0x140003000 gives RVA 0x3000, equal to SizeOfImage and so the first value refused. For -1
    // the subtraction stays in 64 bits: 0xffffffffffffffff - 0x140000000 = 0xfffffffebfffffff.
    // Within the raw strings \n remains a backslash and an n, which is the JSON escape that the
    // reply carries, not a line break.
    ExpectBodies({
        {two, "VAToRVA", "0x140001000",
         Success(R"~({"message":"VA successfully converted rva","va_to_rva_result":{"target_va_hex":"0x140001000",)~"
                 R"~("target_va_dec":5368713216,)~" + kBase + size + R"~("conversion_success":true,"conversion_steps":[)~"
                 R"~({"step":1,"description":"Core conversion: calculate RVA (relative virtual address)",)~"
                 R"~("formula":"RVA = VA - Mirror base address",)~"
                 R"~("calculation":"RVA = 0x140001000 - 0x140000000 = 0x00001000"}],"final_result":{)~"
                 R"~("rva_hex":"0x00001000","rva_dec":4096,"rva_valid":true,)~"
                 R"~("validity_desc":"RVA is within the effective range of the module (<total module size)"}}})~")},
        {two, "VAToRVA", "0x13fffffff",
         Success(R"~({"va_to_rva_result":{"target_va_hex":"0x13fffffff","target_va_dec":5368709119,)~" + kBase + size +
                 R"~("conversion_success":false,"error_type":"VA invalid (less than mirror base address)",)~"
                 R"~("error_reason":"Target VA)~" CP936_LPAREN "0x13fffffff" CP936_RPAREN
                 "Less than mirror base address" CP936_LPAREN "0x140000000" CP936_RPAREN CP936_COMMA
                 R"~(Does not conform to PE virtual address specification"},"message":"VA conversion RVA failed"})~")},
        {two, "VAToRVA", "0x140003000",
         Success(R"~({"va_to_rva_result":{"target_va_hex":"0x140003000","target_va_dec":5368721408,)~" + kBase + size +
                 R"~("conversion_success":false,)~" + out_of_range_head +
                 R"~(\n  VA: 0x140003000 | Mirror base address: 0x140000000\n  Calculated rva: 0x00003000\n  )~"
                 "Total module size" CP936_LPAREN "SizeOfImage" CP936_RPAREN ": 0x00003000" CP936_COMMA
                 R"~(RVA should be less than this value","calculated_rva_hex":"0x00003000","calculated_rva_dec":12288},)~"
                 R"~("message":"VA conversion RVA failed"})~")},
        // A negative VA wraps modulo 2^64; the numbers above 2^53 print in exponent form.
        {two, "VAToRVA", "-1",
         Success(R"~({"va_to_rva_result":{"target_va_hex":"0xffffffffffffffff","target_va_dec":1.8446744073709552e+19,)~" +
                 kBase + size + R"~("conversion_success":false,)~" + out_of_range_head +
                 R"~(\n  VA: 0xffffffffffffffff | Mirror base address: 0x140000000\n  Calculated rva: )~"
                 R"~(0xfffffffebfffffff\n  )~"
                 "Total module size" CP936_LPAREN "SizeOfImage" CP936_RPAREN ": 0x00003000" CP936_COMMA
                 R"~(RVA should be less than this value","calculated_rva_hex":"0xfffffffebfffffff",)~"
                 R"~("calculated_rva_dec":1.8446744068340842e+19},"message":"VA conversion RVA failed"})~")},
    });
}

// Full replies of RVAToVA. An RVA below SizeOfImage is converted whether or not a section holds
// it; the section check changes just the descriptions and flags beside the address.
TEST(AddressConversion, RvaToVaReplies) {
    const std::string two = TwoSections();
    // Common to success and failure: the section count is written even when the RVA is refused and
    // no section_check_info follows.
    const std::string head = R"~("module_total_size_hex":"0x00003000","module_total_size_dec":12288,)~"
                             R"~("section_total_count":2,)~";
    // 0x2500 is below SizeOfImage 0x3000 but past the effective end of .data at 0x2200, so
    // conversion_success is true while is_rva_in_valid_section is false and the section name is
    // "None". 0x3000 equals the module size and is refused before the sections are checked.
    ExpectBodies({
        {two, "RVAToVA", "0x2010",
         Success(R"~({"message":"RVA converted VA successfully","rva_to_va_result":{"target_rva_hex":"0x00002010",)~"
                 R"~("target_rva_dec":8208,)~" + kBase + head + R"~("section_check_info":[)~" + kTextCheck + "false}," +
                 kDataCheck + R"~(true}],"conversion_success":true,"conversion_steps":[{"step":1,)~"
                 R"~("description":"Core conversion: calculate VA (virtual address)",)~"
                 R"~("formula":"VA = Mirror base address + RVA",)~"
                 R"~("calculation":"VA = 0x140000000 + 0x00002010 = 0x140002010"}],"section_check_result":{)~"
                 R"~("is_rva_in_valid_section":true,"valid_section_name":".data",)~"
                 R"~("check_desc":"RVA is within the valid section, and VA address is valid"},"final_result":{)~"
                 R"~("va_hex":"0x140002010","va_dec":5368717328,)~"
                 R"~("va_validity_desc":"VA valid (RVA is within the valid section)"}}})~")},
        // In the virtual tail of .data: converted, but in no section.
        {two, "RVAToVA", "0x2500",
         Success(R"~({"message":"RVA converted VA successfully","rva_to_va_result":{"target_rva_hex":"0x00002500",)~"
                 R"~("target_rva_dec":9472,)~" + kBase + head + R"~("section_check_info":[)~" + kTextCheck + "false}," +
                 kDataCheck + R"~(false}],"conversion_success":true,"conversion_steps":[{"step":1,)~"
                 R"~("description":"Core conversion: calculate VA (virtual address)",)~"
                 R"~("formula":"VA = Mirror base address + RVA",)~"
                 R"~("calculation":"VA = 0x140000000 + 0x00002500 = 0x140002500"}],"section_check_result":{)~"
                 R"~("is_rva_in_valid_section":false,"valid_section_name":"None",)~"
                 R"~("check_desc":"RVA is not in any section and may belong to unallocated memory area"},)~"
                 R"~("final_result":{"va_hex":"0x140002500","va_dec":5368718592,)~"
                 R"~("va_validity_desc":"VA syntax is valid but RVA is not in the section (possibly unallocated memory)"}}})~")},
        {two, "RVAToVA", "0x3000",
         Success(R"~({"rva_to_va_result":{"target_rva_hex":"0x00003000","target_rva_dec":12288,)~" + kBase + head +
                 R"~("conversion_success":false,"error_type":"RVA invalid (over module size)",)~"
                 R"~("error_reason":"Target rva)~" CP936_LPAREN "0x00003000" CP936_RPAREN
                 "Exceeds total module size" CP936_LPAREN "0x00003000" CP936_RPAREN CP936_COMMA
                 R"~(Non compliance with PE specification"},"message":"RVA failed to convert VA"})~")},
    });
}

// ---- boundaries, in a compact form ------------------------------------------

cJSON* Member(const cJSON* object, const char* key) { return cJSON_GetObjectItemCaseSensitive(object, key); }

// One line per reply: for HTTP 200, the target address, "ok"/"no", the length
// of the section list ("-" when there is none), then the matched section (or
// "-") and the hex values of "final_result", or the error type. Otherwise the
// HTTP status and the error text.
std::string Brief(const HttpResponse& r) {
    // The tree belongs to this function and is freed once at the end. The strings read from it are
    // copied into out before that, so a new early return below must free the tree first.
    cJSON* root = cJSON_Parse(r.body.c_str());
    if (!root) return "unparsable: " + r.body;
    std::string out;
    cJSON* result = Member(root, "result");
    if (r.status != 200) {
        // The error is looked for under "result", and at the top level when the reply has no such
        // member. An error that is missing or not a string gives "?", so a wrong reply shows up as
        // a mismatch instead of a crash.
        cJSON* error = Member(result ? result : root, "error");
        out = std::to_string(r.status) + " " + (cJSON_IsString(error) ? error->valuestring : "?");
    } else {
        cJSON* info = nullptr;
        cJSON* item = nullptr;
        // Finds the details object without knowing its name, which differs by interface
        // (rva_to_foa_result, va_to_rva_result and so on). "message" is a string and is passed
        // over, so it does not matter whether it stands before or after the object. If there were
        // several objects, the last would be taken.
        cJSON_ArrayForEach(item, result) if (cJSON_IsObject(item)) info = item;
        // Relies on the order of members: the target address in hexadecimal is the first child of
        // the details object in each of these replies.
        out = info && info->child && cJSON_IsString(info->child) ? info->child->valuestring : "?";
        // cJSON lookups and type tests accept null, so a reply without a details object reads as
        // "no" and needs no test of its own.
        const bool ok = cJSON_IsTrue(Member(info, "conversion_success"));
        out += ok ? " ok " : " no ";
        cJSON* list = Member(info, "section_scan_info");
        // RVAToVA names its list section_check_info. VAToRVA has neither list and gets "-", which
        // is not the same as "0", the count of a list that is there but empty.
        if (!list) list = Member(info, "section_check_info");
        out += list ? std::to_string(cJSON_GetArraySize(list)) : "-";
        if (ok) {
            // A conversion to or from a file offset names the section in target_section_info,
            // RVAToVA in section_check_result. VAToRVA has neither and prints "-".
            cJSON* name = Member(Member(info, "target_section_info"), "section_name");
            if (!name) name = Member(Member(info, "section_check_result"), "valid_section_name");
            out += std::string(" ") + (cJSON_IsString(name) ? name->valuestring : "-");
            cJSON_ArrayForEach(item, Member(info, "final_result")) {
                const std::string key = item->string;
                // Keeps the hexadecimal members in reply order and leaves out their decimal twins
                // and the descriptions. RVAToFOA therefore prints the VA before the file offset,
                // and VAToFOA the RVA before it. The length test keeps substr from being given a
                // start that wraps below zero.
                if (key.size() > 4 && key.substr(key.size() - 4) == "_hex") out += std::string(" ") + item->valuestring;
            }
        } else {
            cJSON* type = Member(info, "error_type");
            out += std::string(" ") + (cJSON_IsString(type) ? type->valuestring : "?");
        }
    }
    cJSON_Delete(root);
    return out;
}

// One call with the line that Brief should make of its reply. The file is not part of the case: a
// whole list runs on one.
struct BriefCase {
    std::string interface;
    std::string param;
    std::string brief;
};

// Opens the file once for the list, so a case must not close it or open another. The file is still
// open when this returns, which HostileHeaders uses for a further call.
void ExpectBriefs(const std::string& file, const std::vector<BriefCase>& cases) {
    OpenOnShared(file);
    for (const BriefCase& c : cases)
        EXPECT_EQ(Brief(Call(c.interface, {c.param})), c.brief) << c.interface << " " << c.param;
}

// Image base 0x180000000, SizeOfImage 0x6000, file size 0x1800.
//   #  name      RVA     VirtualSize  raw data        effective RVA range
//   1  .text     0x1000  0x1000       0x400 +0x1000   0x1000-0x2000
//   2  .data     0x2000  0x1800       0x1400 +0x200   0x2000-0x2200 (virtual tail to 0x3800)
//   3  .bss      0x4000  0x100        none            0x4000-0x4000
//   4  .empty    0x5000  0            0x1600 +0x200   0x5000-0x5000
//   5  LONGNAME  0x5000  0x200        0x1600 +0x200   0x5000-0x5200 (overlaps .empty)
std::string Boundaries() {
    // Neighbouring and overlapping sections, laid out so that an address on a border could belong
    // to two of them; the expected names then show which one wins. The image ends at 0x5000 +
    // 0x200, rounded up to 0x6000, and the file at 0x1600 + 0x200 = 0x1800.
    PeBuilder pe;
    pe.optional.ImageBase = 0x180000000ull;
    pe.AddSection(".text", 0x1000, 0x1000, 0x400, 0x1000, 0x60000020);
    pe.AddSection(".data", 0x2000, 0x1800, 0x1400, 0x200, 0xC0000040);
    pe.AddSection(".bss", 0x4000, 0x100, 0, 0, 0xC0000080);
    pe.AddSection(".empty", 0x5000, 0, 0x1600, 0x200, 0x40000040);
    // Eight characters fill the name field of a section header with no room for a terminating
    // zero, so the name must be read by its length.
    pe.AddSection("LONGNAME", 0x5000, 0x200, 0x1600, 0x200, 0x40000040);
    return WriteTempFile(pe.Build());
}

// RVAToFOA takes the first section whose start is at or below the RVA and whose end, start plus
// effective size, is at or above it. The list stops at the match, so the count in a line is also
// the number of the matching section; a miss lists all five.
TEST(AddressConversion, RvaToFoaBoundaries) {
    // 0x2200 is the inclusive end of .data: 0x1400 + 0x200 = 0x1600, already the first raw byte of
    // the next sections. .bss has effective size 0 and still matches its single address 0x4000,
    // with file offset 0. 4294967297 is 2^32 + 1 and is held at 0xffffffff, whereas -4096 wraps to
    // 0xfffff000.
    ExpectBriefs(Boundaries(), {
        {"RVAToFOA", "0x2000", "0x00002000 ok 1 .text 0x180002000 0x00001400"},  // inclusive end, earlier wins
        {"RVAToFOA", "0x2001", "0x00002001 ok 2 .data 0x180002001 0x00001401"},
        {"RVAToFOA", "0x2200", "0x00002200 ok 2 .data 0x180002200 0x00001600"},
        {"RVAToFOA", "0x2201", "0x00002201 no 5 RVA unmatched segment"},  // virtual tail has no file offset
        {"RVAToFOA", "0x4000", "0x00004000 ok 3 .bss 0x180004000 0x00000000"},
        {"RVAToFOA", "0x4001", "0x00004001 no 5 RVA unmatched segment"},
        {"RVAToFOA", "0x5000", "0x00005000 ok 4 .empty 0x180005000 0x00001600"},
        {"RVAToFOA", "0x5001", "0x00005001 ok 5 LONGNAME 0x180005001 0x00001601"},
        {"RVAToFOA", "0xfff", "0x00000fff no 5 RVA unmatched segment"},
        {"RVAToFOA", "4294967297", "0xffffffff no 5 RVA unmatched segment"},
        {"RVAToFOA", "-4096", "0xfffff000 no 5 RVA unmatched segment"},
        {"RVAToFOA", "0", "400 Invalid parameters"},  // RVA 0 never reaches the handler
    });
}

TEST(AddressConversion, VaToFoaBoundaries) {
    // 0x1800037ff is the last address of .data: 0x1400 + 0x17ff = 0x2bff, an offset beyond even
    // the end of the 0x1800 byte file, and the conversion still reports success. 2^64, written in
    // decimal, is held at the largest 64-bit value. That value and -1 lie above the base, so they
    // are scanned and miss, while 0 lies below it and is refused without a list.
    ExpectBriefs(Boundaries(), {
        {"VAToFOA", "0x180001000", "0x180001000 ok 1 .text 0x00001000 0x00000400"},
        {"VAToFOA", "0x180001fff", "0x180001fff ok 1 .text 0x00001fff 0x000013ff"},
        {"VAToFOA", "0x180002000", "0x180002000 ok 2 .data 0x00002000 0x00001400"},  // exclusive end
        {"VAToFOA", "0x1800037ff", "0x1800037ff ok 2 .data 0x000037ff 0x00002bff"},  // past the raw data
        {"VAToFOA", "0x180003800", "0x180003800 no 5 VA unmatched section"},
        {"VAToFOA", "0x180004000", "0x180004000 ok 3 .bss 0x00004000 0x00000000"},
        {"VAToFOA", "0x180005000", "0x180005000 ok 5 LONGNAME 0x00005000 0x00001600"},  // VirtualSize 0 skipped
        {"VAToFOA", "0x180000000", "0x180000000 no 5 VA unmatched section"},
        {"VAToFOA", "0x17fffffff", "0x17fffffff no - VA invalid"},
        {"VAToFOA", "6442455040", "0x180001000 ok 1 .text 0x00001000 0x00000400"},  // decimal above 32 bits
        {"VAToFOA", "-1", "0xffffffffffffffff no 5 VA unmatched section"},
        {"VAToFOA", "18446744073709551616", "0xffffffffffffffff no 5 VA unmatched section"},
        {"VAToFOA", "0", "0x00000000 no - VA invalid"},
        {"VAToFOA", "0x", "400 Invalid parameters"},
    });
}

// FOAToVA measures a section by its raw data and leaves the end out. VirtualSize is not looked at,
// so .empty, which no VA can match, wins file offset 0x1600 here because it stands before
// LONGNAME.
TEST(AddressConversion, FoaToVaBoundaries) {
    // 0x3ff is the last header byte and 0x400 the first of .text. 0x17ff gives 0x5000 + 0x1ff =
    // 0x51ff through .empty. Values above 32 bits and -1 both arrive as 0xffffffff and fail at the
    // size check, without a section list. "0x" without digits reads as 0 here, though VAToFOA
    // answers it with 400.
    ExpectBriefs(Boundaries(), {
        {"FOAToVA", "0", "0x00000000 no 5 FOA unmatched section"},  // .bss has no raw data at 0
        {"FOAToVA", "0x", "0x00000000 no 5 FOA unmatched section"},
        {"FOAToVA", "0x3ff", "0x000003ff no 5 FOA unmatched section"},
        {"FOAToVA", "0x400", "0x00000400 ok 1 .text 0x00001000 0x180001000"},
        {"FOAToVA", "0x13ff", "0x000013ff ok 1 .text 0x00001fff 0x180001fff"},
        {"FOAToVA", "0x1400", "0x00001400 ok 2 .data 0x00002000 0x180002000"},  // exclusive end
        {"FOAToVA", "0x1600", "0x00001600 ok 4 .empty 0x00005000 0x180005000"},  // overlap: first wins
        {"FOAToVA", "0x17ff", "0x000017ff ok 4 .empty 0x000051ff 0x1800051ff"},  // last byte of the file
        {"FOAToVA", "0x1800", "0x00001800 no - FOA exceeds file size"},
        {"FOAToVA", "0x100000000", "0xffffffff no - FOA exceeds file size"},
        {"FOAToVA", "-1", "0xffffffff no - FOA exceeds file size"},
    });
}

// The bounds are the image base, included, and base plus SizeOfImage, left out. The two dashes in
// a line stand for the missing section list and the missing section name.
TEST(AddressConversion, VaToRvaBoundaries) {
    // The base itself is accepted and gives RVA 0. The last accepted address is 0x180000000 +
    // 0x6000 - 1 = 0x180005fff. "0x" reads as 0 and so falls below the base.
    ExpectBriefs(Boundaries(), {
        {"VAToRVA", "0x180000000", "0x180000000 ok - - 0x00000000"},
        {"VAToRVA", "0x180005fff", "0x180005fff ok - - 0x00005fff"},
        {"VAToRVA", "0x180006000", "0x180006000 no - RVA out of module range"},
        {"VAToRVA", "0x17fffffff", "0x17fffffff no - VA invalid (less than mirror base address)"},
        {"VAToRVA", "0x", "0x00000000 no - VA invalid (less than mirror base address)"},
    });
}

// RVAToVA uses the same section ranges as RVAToFOA, ends included, but a miss is no failure: the
// line says "ok" with the name "None". SizeOfImage alone decides between success and error.
TEST(AddressConversion, RvaToVaBoundaries) {
    // RVA 0 is accepted here, while RVAToFOA answers it with 400. 0x2200 still counts as .data and
    // 0x2201 as no section, yet both convert. 0x5fff is the last RVA below SizeOfImage 0x6000.
    ExpectBriefs(Boundaries(), {
        {"RVAToVA", "0", "0x00000000 ok 5 None 0x180000000"},
        {"RVAToVA", "0x2000", "0x00002000 ok 1 .text 0x180002000"},
        {"RVAToVA", "0x2200", "0x00002200 ok 2 .data 0x180002200"},
        {"RVAToVA", "0x2201", "0x00002201 ok 5 None 0x180002201"},
        {"RVAToVA", "0x5000", "0x00005000 ok 4 .empty 0x180005000"},
        {"RVAToVA", "0x5fff", "0x00005fff ok 5 None 0x180005fff"},
        {"RVAToVA", "0x6000", "0x00006000 no - RVA invalid (over module size)"},
        {"RVAToVA", "0x100000000", "0xffffffff no - RVA invalid (over module size)"},
    });
    // 0xfff is the last RVA of an image of 0x1000 bytes. The section list exists but is empty,
    // hence 0 and not a dash.
    ExpectBriefs(NoSections(), {
        {"RVAToVA", "0xfff", "0x00000fff ok 0 None 0x140000fff"},
    });
}

// Headers that promise more than the file holds. Each interface must answer with a 400 that names
// the structure, its offset and the bytes needed, and must do so only when it really needs that
// structure.
TEST(AddressConversion, HostileHeaders) {
    // NumberOfSections 0xFFFF in a 1 KiB file: the table is never read past
    // the end; paths that need no section still answer.
    PeBuilder many;
    // Goes with the count set below: the expected text asks for 65535 headers, so that count has
    // to reach the file although no section was added.
    many.keep_counts = true;
    many.file.NumberOfSections = 0xFFFF;
    // 65535 headers of 40 bytes are 2621400 bytes. The table starts at 0x80 + 24 + 240 = 0x188:
    // the PE header's offset, the signature with the file header, and the PE32+ optional header.
    const std::string table =
        "400 Truncated PE structure: section table at file offset 0x00000188 needs 2621400 bytes, file size is 1024";
    // The refusals come from checks made ahead of the section table: a VA below the base, a file
    // offset at the file size, an RVA at SizeOfImage. VAToRVA has no use for sections and even
    // succeeds. Moving the read of the table in front of those checks would turn these lines into
    // the 400 text.
    ExpectBriefs(WriteTempFile(many.Build()), {
        {"RVAToFOA", "0x10", table},
        {"VAToFOA", "0x140000010", table},
        {"VAToFOA", "0x10", "0x00000010 no - VA invalid"},
        {"FOAToVA", "0x10", table},
        {"FOAToVA", "0x400", "0x00000400 no - FOA exceeds file size"},
        {"RVAToVA", "0x10", table},
        {"RVAToVA", "0x1000", "0x00001000 no - RVA invalid (over module size)"},
        {"VAToRVA", "0x140000010", "0x140000010 ok - - 0x00000010"},
    });

    // The file ends right after the optional header's Magic.
    PeBuilder cut;
    // The PE header starts at 0x80; the signature and the file header take 24 bytes and Magic
    // takes 2, so the file has 154 bytes. The optional header can be recognised as PE32+, but none
    // of its later fields can be read.
    cut.file_size = 0x80 + 24 + 2;
    // In a PE32+ optional header ImageBase is an 8 byte field at offset 24: 0x80 + 24 + 24 = 0xb0,
    // or 176, which is past the end at 154.
    const std::string image_base =
        "400 Truncated PE structure: optional header at file offset 0x000000b0 needs 8 bytes, file size is 154";
    // ImageBase is the first thing all five interfaces miss, so they give the same text. That
    // includes the two that start from or lead to a file offset, since their replies carry the
    // image base too.
    ExpectBriefs(WriteTempFile(cut.Build()), {
        {"RVAToFOA", "0x10", image_base},
        {"VAToFOA", "0x10", image_base},
        {"FOAToVA", "0x10", image_base},
        {"VAToRVA", "0x10", image_base},
        {"RVAToVA", "0x10", image_base},
    });
    // The section table that follows is read whole and answered with the same text.
    const HttpResponse r = Call("RVAToFOA", {"0x10"});
    // substr(4) drops the "400 " that Brief puts in front, leaving the bare error text of the
    // body.
    EXPECT_EQ(WithoutTimestamp(r.body), Failure(image_base.substr(4)));
}

// With no file open, each interface must answer 400 with the same text, before it looks at an
// address.
TEST(AddressConversion, NoFileOpened) {
    // Opening a file first makes sure that Close has something to close, whatever the earlier
    // tests left on the shared server.
    OpenOnShared(NoSections());
    // Ends the test if closing fails, as the calls below would then be answered from a file that
    // is still open.
    ASSERT_EQ(Call("Close").status, 200);
    for (const char* interface : {"VAToFOA", "RVAToFOA", "FOAToVA", "VAToRVA", "RVAToVA"}) {
        // 0x1000 is a parameter that all five accept, so the 400 cannot come from the check of the
        // parameters.
        const HttpResponse r = Call(interface, {"0x1000"});
        EXPECT_EQ(r.status, 400) << interface;
        EXPECT_EQ(WithoutTimestamp(r.body), Failure("PE file is not opened, please call open first")) << interface;
    }
}

}  // namespace
