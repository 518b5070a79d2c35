// The 256 MiB cap on array replies fails with LimitExceeded and a text of its
// own, which the handler frame answers with: nothing ran out of memory.
#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "frame/handler_frame.h"
#include "frame/json_writer.h"
#include "support/in_process_file.h"
#include "tools/pattern_scan.h"

namespace {

using namespace tarnwick;

std::string Printed(const HandlerResult& out) { return std::string(out.text.view()); }

// The first text answers a failed allocation and the second an exception of a type the frame does
// not know.
constexpr FailureTexts kTexts{"Memory allocation failed", "Unknown error"};

TEST(ReplyLimit, TheArrayBudgetAndTheMatchBudgetNameTheLimit) {
    // A pattern of one zero byte matches at all 100 offsets, one more than the 99 allowed.
    const std::vector<uint8_t> zeros(100, 0);
    BytePattern zero;
    zero.Add(0);
    try {
        ScanPattern(zeros.data(), zeros.size(), zero, 99);
        // Without this line a scan that threw nothing would pass unnoticed.
        FAIL() << "no LimitExceeded";
    } catch (const LimitExceeded& e) {
        EXPECT_STREQ(e.what(), kReplyTooLargeText);
    }
    // The reply text states 256 MiB in words, so a changed constant must break the build here.
    static_assert(kMaxReplyTextBytes == size_t{256} * 1024 * 1024);

    const HandlerResult out = StatelessReport(kTexts, [](JsonWriter&) {
        // The finished object would have 25 characters, more than the 20 this writer accepts. Its
        // exception leaves the handler and reaches the frame.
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

// A written reply that fails part way answers only the failure's "error"
// text: nothing of what was written before leaks into the reply.
TEST(ReplyLimit, AWrittenReplyThatFailsPartWayAnswersOnlyItsErrorText) {
    // One bound file serves all cases, so each also shows that the failure before it did not spoil
    // the next call.
    test::InProcessFile bound;
    struct Case {
        void (*fail)();
        const char* error;
    };
    // Sizes and offsets are formatted by the frame: 0x1000 appears as eight hex digits and 0x800
    // as 2048. An int is thrown to reach the handling of exceptions not derived from
    // std::exception.
    const Case cases[] = {
        {[] {
             JsonWriter small(20);
             small.BeginObject();
             small.AddString("long enough", "to pass");
         },
         "Reply exceeds the 256 MiB limit: the result list would be larger than one reply may carry; ask for a "
         "shorter stretch"},
        {[] { throw OutsideFile("export name", 0x1000, 8, 0x800); },
         "Truncated PE structure: export name at file offset 0x00001000 needs 8 bytes, file size is 2048"},
        {[] { throw ReportError("Export table pointer is null"); }, "Export table pointer is null"},
        {[] { throw LimitExceeded("The import table lists more functions than the file can hold"); },
         "The import table lists more functions than the file can hold"},
        {[] { throw std::bad_alloc(); }, "Memory allocation failed"},
        {[] { throw 7; }, "Unknown error"},
    };
    for (const Case& c : cases) {
        // At the failure a member is written and an array and an object are still open, so a leak
        // would show as extra or broken JSON.
        const HandlerResult out = FileStateReport(bound.context(), kTexts, [&](JsonWriter& result, const PeFileState&) {
            result.AddString("message", "partial");
            result.BeginArray("list");
            result.BeginObject();
            c.fail();
        });
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(Printed(out), std::string("{\"error\":\"") + c.error + "\"}");
    }
    // A handler may return a bool that becomes `ok`. False here keeps the written reply and adds
    // no "error" member.
    const HandlerResult done = FileStateReport(bound.context(), kTexts, [](JsonWriter& result, const PeFileState&) {
        result.AddString("message", "done");
        return false;  // the handler's own "ok"
    });
    EXPECT_FALSE(done.ok);
    EXPECT_EQ(done.text.view(), "{\"message\":\"done\"}");
}

TEST(ReplyLimit, AnAllocationFailureKeepsTheHandlersOwnText) {
    // Uses the report without a file, so the allocation text is checked on that path as well.
    const HandlerResult oom = StatelessReport(kTexts, [](JsonWriter&) { throw std::bad_alloc(); });
    EXPECT_EQ(Printed(oom), "{\"error\":\"Memory allocation failed\"}");
}

}  // namespace
