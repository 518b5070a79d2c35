// The 256 MiB cap on array replies fails with its own exception, which the
// handler frame answers with a text that names the limit (issue 14, item 6).
#include <gtest/gtest.h>

#include <vector>

#include "server/handler_frame.h"
#include "tools/json_array_text.h"
#include "tools/pattern_scan.h"

namespace {

using namespace tarnwick;

TEST(ReplyLimit, TheArrayBudgetAndTheMatchBudgetThrowReplyTooLarge) {
    JsonArrayText small(20);
    small.BeginObject();
    small.EndObject();
    small.BeginObject();
    small.Key("long enough to pass");
    EXPECT_THROW(small.EndObject(), ReplyTooLarge);

    const std::vector<uint8_t> zeros(100, 0);
    BytePattern zero;
    zero.Add(0);
    EXPECT_THROW(ScanPattern(zeros.data(), zeros.size(), zero, 99), ReplyTooLarge);
}

TEST(ReplyLimit, TheHandlerFrameNamesTheLimit) {
    const HandlerResult out = StatelessReport("Memory allocation failed", "Unknown error",
                                              [](cJSON*) { throw ReplyTooLarge(); });
    EXPECT_FALSE(out.ok);
    char* printed = cJSON_PrintUnformatted(out.result.get());
    EXPECT_STREQ(printed,
                 "{\"error\":\"Reply exceeds the 256 MiB limit: the result list would be larger than one reply may "
                 "carry; ask for a shorter stretch\"}");
    cJSON_free(printed);
    static_assert(kMaxArrayTextBytes == size_t{256} * 1024 * 1024);

    // A real allocation failure keeps the handler's own text.
    const HandlerResult oom = StatelessReport("Memory allocation failed", "Unknown error",
                                              [](cJSON*) { throw std::bad_alloc(); });
    printed = cJSON_PrintUnformatted(oom.result.get());
    EXPECT_STREQ(printed, "{\"error\":\"Memory allocation failed\"}");
    cJSON_free(printed);
}

}  // namespace
