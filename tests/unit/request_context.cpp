// Handlers work on the context they are handed and on nothing else: two
// contexts hold two opened files side by side, on two threads at once, and
// Open and FileCheck read their settings from the context.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "server/request.h"
#include "support/in_process_file.h"
#include "support/pe_builder.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Both positions step with i so that sections never overlap: the second one gets 0x2000 and 0x600.
std::string FileWithSections(unsigned count, bool pe32 = false) {
    PeBuilder pe;
    if (pe32) pe.MakePe32();
    for (unsigned i = 0; i < count; ++i)
        pe.AddSection(".s" + std::to_string(i), 0x1000 * (i + 1), 0x100, 0x400 + 0x200 * i, 0x200, 0x40000040);
    // Count and kind go into the name, so files that differ in either do not overwrite each other.
    return WriteTempFile(pe.Build(), "context_" + std::to_string(count) + (pe32 ? "_pe32" : "") + ".exe");
}

// Cuts out the text between the key and the next comma, so a count of five comes back as "5".
// Without the key the whole reply is returned, which makes a failed comparison show what was
// answered instead.
std::string SectionCount(InProcessFile& file) {
    const HandlerResult reply = file.Call("Section");
    const std::string text(reply.text.view());
    const std::string key = "\"section_count\":";
    const size_t at = text.find(key);
    return at == std::string::npos ? text : text.substr(at + key.size(), text.find(',', at) - at - key.size());
}

}  // namespace

TEST(RequestContext, TwoContextsHoldTwoFilesSideBySideOnTwoThreads) {
    const std::string two = FileWithSections(2), five = FileWithSections(5);
    InProcessFile first, second;
    ASSERT_TRUE(first.Call("Open", {two}).ok);
    ASSERT_TRUE(second.Call("Open", {five}).ok);
    std::string seen_first, seen_second;
    std::thread a([&] {
        // Stops at the first wrong answer and keeps it for the check after the join. Each thread
        // touches only its own context and its own string, so the test itself needs no lock.
        for (int i = 0; i < 200 && (seen_first.empty() || seen_first == "2"); ++i) seen_first = SectionCount(first);
    });
    std::thread b([&] {
        for (int i = 0; i < 200 && (seen_second.empty() || seen_second == "5"); ++i) seen_second = SectionCount(second);
    });
    // Both joins must come before the strings are read; until then the threads may still be
    // writing them.
    a.join();
    b.join();
    EXPECT_EQ(seen_first, "2");
    EXPECT_EQ(seen_second, "5");
    EXPECT_TRUE(first.Call("Close").ok);
    EXPECT_EQ(SectionCount(second), "5");  // closing one context's file leaves the other's
    EXPECT_FALSE(first.Call("Section").ok);
}

TEST(RequestContext, OpenAndFileCheckReadTheirSettingsFromTheContext) {
    const std::string pe32 = FileWithSections(1, true);
    InProcessFile strict, lenient;
    // Set before the first call, and on one context only; the other keeps its defaults, so the
    // same file gets two different outcomes.
    lenient.settings().acceptPe32 = true;
    EXPECT_FALSE(strict.Call("Open", {pe32}).ok);
    EXPECT_TRUE(lenient.Call("Open", {pe32}).ok);
    // A missing object or reason yields an empty string, as cJSON's lookups and type test accept
    // null. The text is copied because it belongs to the tree that is freed on return.
    const auto reason = [](InProcessFile& file, const std::string& path) {
        const HandlerResult reply = file.Call("FileCheck", {path});
        const JsonPtr parsed(cJSON_ParseWithLength(reply.text.view().data(), reply.text.view().size()));
        const cJSON* info = cJSON_GetObjectItemCaseSensitive(parsed.get(), "file_check_info");
        const cJSON* text = cJSON_GetObjectItemCaseSensitive(info, "reason");
        return std::string(cJSON_IsString(text) ? text->valuestring : "");
    };
    // Only the difference matters here; the wording of either reason is left open.
    EXPECT_NE(reason(strict, pe32), reason(lenient, pe32));
}
