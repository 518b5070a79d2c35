#include "frame/handler_result.h"

#include <new>

namespace tarnwick {

HandlerResult HandlerResult::Error(std::string_view text) {
    HandlerResult out;
    try {
        JsonWriter writer;
        writer.BeginObject();
        writer.AddString("error", text);
        writer.EndObject();
        out.text = writer.Finish();
    } catch (const std::bad_alloc&) {
        // Nothing to say it with: the envelope goes out without "result".
    }
    return out;
}

}  // namespace tarnwick
