/*
 * Runs GetProcessAddressWith on a fake module layer, so no real DLL is loaded. Each case stores
 * its script in a global, which the fakes read to choose success or failure and the last error.
 * The test then compares the whole JSON reply and the number of releases.
 */
#include "tools/get_process_address.h"

#include <gtest/gtest.h>

using namespace tarnwick;
namespace pl = tarnwick::loader;

namespace {

// A module layer whose outcomes each case chooses.
struct Script {
    // True makes the matching fake succeed. A case whose load fails never gets to use the other
    // two.
    bool load, find, release;
    uint32_t code;  // the last error after the call that fails
};
// The script, counter and last error are globals because the fakes are plain functions whose
// parameters have no room for test state.
Script g_script;
int g_releases = 0;
uint32_t g_last_error = 0;
// Never read: the handler only reports addresses.
const pl::HMODULE kBase = reinterpret_cast<pl::HMODULE>(uintptr_t{0x7ff612340000});

pl::HMODULE FakeLoad(const char*) {
    if (g_script.load) return kBase;
    g_last_error = g_script.code;
    return nullptr;
}
// The address is the base plus 0x1234: 0x7ff612340000 gives 0x7ff612341234, hence the expected RVA
// of 4660.
pl::FARPROC FakeFind(pl::HMODULE module, const char*) {
    if (g_script.find) return reinterpret_cast<pl::FARPROC>(reinterpret_cast<uintptr_t>(module) + 0x1234);
    g_last_error = g_script.code;
    return nullptr;
}
// Counts the call before deciding its outcome, so a failed release counts as well.
bool FakeFree(pl::HMODULE) {
    ++g_releases;
    if (!g_script.release) g_last_error = g_script.code;
    return g_script.release;
}
uint32_t FakeLastError() { return g_last_error; }

constexpr ModuleApi kFake{FakeLoad, FakeFind, FakeFree, FakeLastError};

std::string Print(const HandlerResult& r) { return std::string(r.text.view()); }

}  // namespace

TEST(GetProcessAddress, ReleasesOnceOnEveryPathAndReportsAFailedRelease) {
    // Leaves the inner object open, so that each case can append either an error or the success
    // members.
    const std::string head =
        "{\"get_process_address_info\":{\"requested_dll_name\":\"a.dll\",\"requested_function_name\":\"F\",";
    // Closes function_info and success_data but not get_process_address_info, which lets the last
    // case add release_warning before the closing brace.
    const std::string success =
        "\"success\":true,\"success_data\":{\"dll_info\":{\"dll_name\":\"a.dll\",\"dll_base_va_hex\":\"0x7ff612340000\","
        "\"dll_base_va_dec\":140694844080128},\"function_info\":{\"function_name\":\"F\",\"function_va_hex\":"
        "\"0x7ff612341234\",\"function_va_dec\":140694844084788,\"function_rva_hex\":\"0x00001234\","
        "\"function_rva_dec\":4660}}";
    const std::string warning =
        "DLL release failed, error code: 3221225477 (0xc0000005), potential resource leak may occur";
    struct Case {
        Script script;
        // 0 when the load fails, as there is no module to release; 1 once a module was loaded,
        // whether or not the lookup or the release succeeds.
        int releases;
        std::string body;
    } cases[] = {
        {{false, true, true, 126}, 0,
         head + "\"error\":{\"error_type\":\"DLL loading failed\",\"error_code_dec\":126,\"error_code_hex\":\"0x0000007e\","
                "\"error_reason\":\"The DLL does not exist, path is incorrect, dependencies are missing, or permissions "
                "are insufficient (common error codes: 126=DLL not found, 127=function not found)\"},\"success\":false},"
                "\"message\":\"Failed to get DLL function address (DLL loading failed)\"}"},
        {{true, false, false, 127}, 1,  // a failing release after a failed lookup goes unreported
         head + "\"error\":{\"error_type\":\"Function address retrieval failed\",\"error_code_dec\":127,"
                "\"error_code_hex\":\"0x0000007f\",\"error_reason\":\"The function does not exist, is a non-exported "
                "function (check export table required), or has an incorrect function name spelling "
                "(case-sensitive)\"},\"success\":false},\"message\":\"Failed to get DLL function address (function not "
                "found)\"}"},
        {{true, true, true, 0}, 1, head + success + "},\"message\":\"Successfully got DLL function address\"}"},
        {{true, true, false, 0xC0000005}, 1,
         head + success + ",\"release_warning\":\"" + warning +
             "\"},\"message\":\"Successfully got DLL function address, but DLL release failed: " + warning + "\"}"},
    };
    for (const Case& c : cases) {
        g_script = c.script;
        // The counter runs on across calls, so without this reset a later case would include the
        // releases of earlier ones.
        g_releases = 0;
        g_last_error = 0;
        const HandlerResult r = GetProcessAddressWith(kFake, {"a.dll", "F"});
        // ok holds even for a failed load or lookup; those failures show only in the body, as
        // "success":false.
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(Print(r), c.body);
        EXPECT_EQ(g_releases, c.releases);
    }
}
