/*
 * Sends GetProcessAddress requests for small DLLs built on the spot and compares the whole
 * replies. DllDir writes the DLLs once, and DllServer, started once with that directory on its
 * search path, serves all the tests, so a file opened in one test would still be open in the next.
 * The load address is not known beforehand: AddressesOf reads it from the reply, SuccessBody
 * builds the full expected text from it, and separate checks tie the address to the RVA the DLL
 * was built with. Failed lookups also come back with status 200 and carry their error code in the
 * body.
 */
#include <gtest/gtest.h>
#include <cjson/cJSON.h>

#include <filesystem>

#include "text/numbers.h"
#include "support/loader_builder.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

const std::string& DllDir() {
    // The lambda runs on the first call only; later calls return the same directory. An export is
    // a name with an RVA, or with 0 and a forwarder text "dll.function" or "dll.#ordinal".
    // "second.#3" means the third export of second.dll, at 0x1678, and "absent.Thing" names a DLL
    // that is not written here.
    static const std::string dir = [] {
        const std::string d = TempDir() + "/dlls";
        WriteDll(d, "kernel32.dll",
                 LoaderDll("kernel32.dll", {{"GetProcAddress", 0x1230},
                                            {"LoadLibraryA", 0x1100},
                                            {"HeapAlloc", 0, "second.RealAlloc"},
                                            {"ByOrdinal", 0, "second.#3"},
                                            {"Spin", 0, "loopb.Spin"},
                                            {"Lost", 0, "absent.Thing"}})
                     .Build());
        WriteDll(d, "second.dll",
                 LoaderDll("second.dll", {{"RealAlloc", 0x1450}, {"Other", 0x1000}, {"Third", 0x1678}}).Build());
        // Closes a circle with kernel32.dll's own Spin. A resolver that followed forwarders
        // without a limit would never finish.
        WriteDll(d, "loopb.dll", LoaderDll("loopb.dll", {{"Spin", 0, "KERNEL32.Spin"}}).Build());
        WriteDll(d, "Upper.DLL", LoaderDll("Upper.DLL", {{"Alpha", 0x1010}}).Build());
        // The last argument keeps the names in the order given, Zeta before Alpha. Export names
        // are normally sorted, and a binary search that relies on this can miss a name here.
        WriteDll(d, "unsorted.dll", LoaderDll("unsorted.dll", {{"Zeta", 0x1020}, {"Alpha", 0x1030}}, false).Build());
        WriteDll(d, "notpe.dll", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'd', 'l', 'l', '\n'});
        WriteDll(d, "empty.dll", {});
        PeBuilder truncated = LoaderDll("truncated.dll", {{"GetProcAddress", 0x1230}});
        truncated.file_size = 0x1800;  // cut inside the export section's raw data
        WriteDll(d, "truncated.dll", truncated.Build());
        // A complete export DLL in which only the machine field is changed, so a refusal can come
        // from nothing else.
        PeBuilder i386 = LoaderDll("i386.dll", {{"GetProcAddress", 0x1230}});
        i386.file.Machine = 0x14C;
        WriteDll(d, "i386.dll", i386.Build());
        std::filesystem::create_directories(d + "/folder.dll");
        return d;
    }();
    return dir;
}

ServerProcess& DllServer() {
    // The first directory is not created here, so lookups have to pass over it to reach the
    // second. Calling DllDir in the argument puts the DLLs on disk before the server starts.
    static ServerProcess server({"--dll-path", ServerPathList({TempDir() + "/nowhere", DllDir()})});
    return server;
}

HttpResponse Lookup(const std::string& dll, const std::string& function) {
    return DllServer().Call("GetProcessAddress", {dll, function});
}

// Printed by cJSON and not by std::to_string, because cJSON holds numbers as doubles and chooses
// the notation of large ones itself.
std::string Number(uint64_t value) {
    cJSON* item = cJSON_CreateNumber(JsonNumber(value));
    char* text = cJSON_PrintUnformatted(item);
    // The text belongs to cJSON's allocator, so it is copied before it is released.
    std::string out = text;
    cJSON_free(text);
    cJSON_Delete(item);
    return out;
}

// "info" is inserted as finished JSON and "message" without escaping, so neither may need quoting.
std::string LookupReply(const std::string& info, const std::string& message) {
    return "{\"status\":\"success\",\"result\":{\"get_process_address_info\":" + info + ",\"message\":\"" + message +
           "\"}}";
}

// The object is left open on purpose: the caller appends the success or error part and the closing
// brace.
std::string Requested(const std::string& dll, const std::string& function) {
    return "{\"requested_dll_name\":" + JsonQuote(dll) + ",\"requested_function_name\":" + JsonQuote(function);
}

std::string SuccessBody(const std::string& dll, const std::string& function, uint64_t base, uint64_t address) {
    auto pair = [](const std::string& stem, uint64_t v) {
        return "\"" + stem + "_hex\":\"" + FormatHex8(v) + "\",\"" + stem + "_dec\":" + Number(v);
    };
    // The RVA is the unsigned difference of the two addresses. If a forwarded function lies in a
    // DLL below the requested one, it wraps modulo 2^64, and the reply is expected to show that
    // same value.
    return LookupReply(Requested(dll, function) + ",\"success\":true,\"success_data\":{\"dll_info\":{\"dll_name\":" +
                        JsonQuote(dll) + "," + pair("dll_base_va", base) + "},\"function_info\":{\"function_name\":" +
                        JsonQuote(function) + "," + pair("function_va", address) + "," +
                        pair("function_rva", address - base) + "}}}",
                    "Successfully got DLL function address");
}

// The hexadecimal texts of a successful reply.
struct Addresses {
    uint64_t base = 0;
    uint64_t function = 0;
    uint64_t offset = 0;
};

// A reply without success_data gives zeros: cJSON returns null for a missing key, accepts null as
// the object of the next lookup, and the string test then fails.
Addresses AddressesOf(const std::string& body) {
    Addresses out;
    cJSON* root = cJSON_Parse(body.c_str());
    const cJSON* data = cJSON_GetObjectItem(
        cJSON_GetObjectItem(cJSON_GetObjectItem(root, "result"), "get_process_address_info"), "success_data");
    auto hex = [](const cJSON* object, const char* key) {
        const cJSON* item = cJSON_GetObjectItem(object, key);
        return cJSON_IsString(item) ? std::stoull(item->valuestring, nullptr, 16) : 0;
    };
    out.base = hex(cJSON_GetObjectItem(data, "dll_info"), "dll_base_va_hex");
    out.function = hex(cJSON_GetObjectItem(data, "function_info"), "function_va_hex");
    out.offset = hex(cJSON_GetObjectItem(data, "function_info"), "function_rva_hex");
    // Frees the whole tree, including the items "data" points to; only numbers leave this
    // function.
    cJSON_Delete(root);
    return out;
}

}  // namespace

TEST(GetProcessAddress, FindsAnExportOfKernel32AboveFourGiB) {
    HttpResponse r = Lookup("kernel32.dll", "GetProcAddress");
    ASSERT_EQ(r.status, 200) << r.body;
    const Addresses a = AddressesOf(r.body);
    EXPECT_GT(a.base, 0xFFFFFFFFull);  // our memory lies above 4 GiB and is shown in full
    // "0x" and eight digits make 10 characters, so an address above 4 GiB must take more.
    EXPECT_GT(FormatHex8(a.base).size(), 10u);
    EXPECT_EQ(WithoutTimestamp(r.body), SuccessBody("kernel32.dll", "GetProcAddress", a.base, a.base + 0x1230));
}

TEST(GetProcessAddress, NameRulesAndForwarders) {
    struct Case {
        std::string dll, function;
        uint32_t rva;        // in the named DLL, or in second.dll where forwarded
        bool forwarded;
    } cases[] = {
        {"kernel32", "LoadLibraryA", 0x1100, false},           // ".dll" added
        {"KERNEL32.DLL", "GetProcAddress", 0x1230, false},     // the name in another case than the file
        {"upper", "Alpha", 0x1010, false},                     // the file in another case than the name
        {ServerPath(DllDir() + "/kernel32.dll"), "GetProcAddress", 0x1230, false},  // a path
        {ServerPath(DllDir() + "/KERNEL32"), "LoadLibraryA", 0x1100, false},
        {"unsorted.dll", "Alpha", 0x1030, false},              // names out of order
        {"unsorted.dll", "Zeta", 0x1020, false},
        {"kernel32.dll", "HeapAlloc", 0x1450, true},           // "second.RealAlloc"
        {"kernel32.dll", "ByOrdinal", 0x1678, true},           // "second.#3"
    };
    for (const Case& c : cases) {
        HttpResponse r = Lookup(c.dll, c.function);
        ASSERT_EQ(r.status, 200) << c.dll << " " << r.body;
        const Addresses a = AddressesOf(r.body);
        // The expected text is built from the reply's own hexadecimal values, so this proves the
        // layout and that the decimal forms agree. The checks below prove the values themselves.
        EXPECT_EQ(WithoutTimestamp(r.body), SuccessBody(c.dll, c.function, a.base, a.function)) << c.dll;
        EXPECT_EQ(a.offset, a.function - a.base);
        // The base of second.dll is not in the reply, so a forwarded address is checked by its low
        // 12 bits. Images are loaded on page boundaries, which leaves these bits as in the RVA:
        // 0x1450 must end in 450.
        if (!c.forwarded) {
            EXPECT_EQ(a.function, a.base + c.rva) << c.dll << " " << c.function;
        } else {
            // The address lies in the second DLL, not in the one asked for.
            EXPECT_EQ(a.function & 0xFFF, c.rva & 0xFFF) << c.function;
            // A function of kernel32.dll itself, such as GetProcAddress at 0x1230, would lie
            // within these 0x3000 bytes.
            EXPECT_FALSE(a.function >= a.base && a.function < a.base + 0x3000) << c.function;
        }
    }
}

TEST(GetProcessAddress, FailuresAreSuccessfulRepliesWithTheErrorCode) {
    // %d and %s are only marks that the loop below replaces; the text never goes through printf.
    // The 126 and 127 in the explanation are fixed wording.
    const std::string load_failed =
        "\"DLL loading failed\",\"error_code_dec\":%d,\"error_code_hex\":\"%s\",\"error_reason\":\"The DLL does not "
        "exist, path is incorrect, dependencies are missing, or permissions are insufficient (common error codes: "
        "126=DLL not found, 127=function not found)\"";
    const std::string lookup_failed =
        "\"Function address retrieval failed\",\"error_code_dec\":%d,\"error_code_hex\":\"%s\",\"error_reason\":"
        "\"The function does not exist, is a non-exported function (check export table required), or has an "
        "incorrect function name spelling (case-sensitive)\"";
    // "load" tells which step fails, not which code comes back: Lost gives 126 with the lookup
    // text, because kernel32.dll loads and only the DLL it forwards to is missing. 193 is the
    // Windows code for a file that is not a valid image.
    struct Case {
        std::string dll, function;
        bool load;
        uint32_t code;
    } cases[] = {
        {"missing.dll", "GetProcAddress", true, 126},
        {"folder.dll", "GetProcAddress", true, 126},      // a directory is no DLL file
        {ServerPath(DllDir() + "/missing"), "X", true, 126},
        {"notpe.dll", "GetProcAddress", true, 193},
        {"empty.dll", "GetProcAddress", true, 193},
        {"truncated.dll", "GetProcAddress", true, 193},
        {"i386.dll", "GetProcAddress", true, 193},
        {"kernel32.dll", "GetProcAdress", false, 127},    // misspelled
        {"kernel32.dll", "getprocaddress", false, 127},   // wrong case
        {"kernel32.dll", "#1", false, 127},               // names only, no ordinal form
        {"kernel32.dll", "Spin", false, 127},             // kernel32.Spin -> loopb.Spin -> KERNEL32.Spin -> ...
        {"kernel32.dll", "Lost", false, 126},             // forwarded to a DLL that is not there
    };
    for (const Case& c : cases) {
        std::string error = c.load ? load_failed : lookup_failed;
        // Each replace changes the first mark it finds, and each text holds one of either kind.
        error.replace(error.find("%d"), 2, std::to_string(c.code));
        error.replace(error.find("%s"), 2, FormatHex8(c.code));
        const std::string expected =
            LookupReply(Requested(c.dll, c.function) + ",\"error\":{\"error_type\":" + error + "},\"success\":false}",
                     c.load ? "Failed to get DLL function address (DLL loading failed)"
                            : "Failed to get DLL function address (function not found)");
        HttpResponse r = Lookup(c.dll, c.function);
        EXPECT_EQ(r.status, 200) << c.dll;
        EXPECT_EQ(WithoutTimestamp(r.body), expected) << c.dll << " " << c.function;
    }
    // The server keeps serving, and the DLLs were released: the same lookups answer the same.
    EXPECT_EQ(Lookup("kernel32.dll", "GetProcAddress").status, 200);
}

TEST(GetProcessAddress, NeedsNoOpenedFileAndLeavesOneUntouched) {
    // The server is shared, so a file may or may not be open; the answer is not checked for that
    // reason.
    DllServer().Call("Close");
    EXPECT_EQ(Lookup("kernel32.dll", "GetProcAddress").status, 200);

    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x10, 0x400, 0x200, 0x60000020);
    const std::string path = WriteTempFile(pe.Build(), "opened.exe");
    // Kept to compare with a second Open after the lookups.
    const std::string opened = DllServer().Call("Open", {path}).body;
    EXPECT_EQ(Lookup("kernel32.dll", "GetProcAddress").status, 200);
    // Status 200 says little here, as failures have it too. What counts is that loading and
    // releasing the same file does not disturb the session.
    EXPECT_EQ(Lookup(ServerPath(path), "Anything").status, 200);  // the opened file itself, named as a DLL
    // Still the same file open: opening it again answers the same, and it closes once.
    EXPECT_EQ(WithoutTimestamp(DllServer().Call("Open", {path}).body), WithoutTimestamp(opened));
    // Open was called twice, yet one Close is enough and the next gets 400: a second Open does not
    // add another file to be closed.
    EXPECT_EQ(DllServer().Call("Close").status, 200);
    EXPECT_EQ(DllServer().Call("Close").status, 400);
}
