// The 256 MiB cap on array replies fails with LimitExceeded and a text of its
// own, which the handler frame answers with: nothing ran out of memory.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "frame/handler_frame.h"
#include "frame/json_writer.h"
#include "tools/pattern_scan.h"

namespace {

using namespace tarnwick;

std::string Printed(const HandlerResult& out) {
    char* printed = cJSON_PrintUnformatted(out.result.get());
    std::string text = printed;
    cJSON_free(printed);
    return text;
}

TEST(ReplyLimit, TheArrayBudgetAndTheMatchBudgetNameTheLimit) {
    const std::vector<uint8_t> zeros(100, 0);
    BytePattern zero;
    zero.Add(0);
    try {
        ScanPattern(zeros.data(), zeros.size(), zero, 99);
        FAIL() << "no LimitExceeded";
    } catch (const LimitExceeded& e) {
        EXPECT_STREQ(e.what(), kReplyTooLargeText);
    }
    static_assert(kMaxReplyTextBytes == size_t{256} * 1024 * 1024);

    const HandlerResult out = StatelessReport("Memory allocation failed", "Unknown error", [](cJSON*) {
        JsonWriter small(20);
        small.BeginObject();
        small.AddString("long enough", "to pass");
        small.EndObject();
    });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(Printed(out),
              "{\"error\":\"Reply exceeds the 256 MiB limit: the result list would be larger than one reply may "
              "carry; ask for a shorter stretch\"}");
}

TEST(ReplyLimit, AnAllocationFailureKeepsTheHandlersOwnText) {
    const HandlerResult oom = StatelessReport("Memory allocation failed", "Unknown error",
                                              [](cJSON*) { throw std::bad_alloc(); });
    EXPECT_EQ(Printed(oom), "{\"error\":\"Memory allocation failed\"}");
}

}  // namespace
