// The common shape of interface handlers.
//
// A report handler over the opened file is typically:
//
//   HandlerResult HandleDosHead(RequestContext& context, const Params&) {
//       return FileReport(context, kDosHeadTexts, [](cJSON* result, const PeFileState& file) {
//           const DosHeader& dos = file.headers.Dos();
//           cJSON* info = AddObject(result, "dos_header");
//           AddHexDec(info, "e_magic", dos.e_magic);
//           ...
//           AddString(result, "message", "...");
//       });
//   }
//
// FileReport creates the result object, answers `not_opened` when the
// request's session has no file open, runs `build` on the session's file
// (the request's context, which the dispatcher makes under the session
// table's mutex),
// and turns what `build` throws into an error result that holds only "error":
//   OutsideFile        -> OutsideFileText (the fixed truncated-structure text)
//   ReportError(text)  -> text (LimitExceeded as well)
//   std::bad_alloc     -> texts.out_of_memory
//   anything else      -> texts.unknown
// `build` may return void (success) or bool (the handler's `ok`).
//
// Replies that grow with the file are written as text instead: the *Text
// variants hand `build` a JsonWriter with the result object opened; `build`
// writes the members in key order. A failure drops what was written and
// answers only the "error" text above; the writer's size cap
// (kMaxReplyTextBytes) answers kReplyTooLargeText. The writer charges the
// request's ReplyCharge (context.reply) as it grows; a refused growth ends
// the build, and the request answers the server's over-budget reply.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "frame/handler_result.h"
#include "frame/json_out.h"
#include "frame/json_writer.h"
#include "frame/request_context.h"
#include "pe/errors.h"
#include "pe/pe_file_state.h"

namespace tarnwick {

struct ReportTexts {
    const char* not_opened;     // "error" when no file is open
    const char* out_of_memory;  // "error" when an allocation fails
    const char* unknown;        // "error" for any other failure
};

namespace detail {

// The "error" text of the exception being handled (call inside a catch block).
inline std::string FailureText(const char* out_of_memory, const char* unknown) {
    try {
        throw;
    } catch (const OutsideFile& e) {
        return OutsideFileText(e);
    } catch (const ReportError& e) {  // LimitExceeded too
        return e.what();
    } catch (const std::bad_alloc&) {
        return out_of_memory;
    } catch (...) {
        return unknown;
    }
}

template <typename Build, typename... Args>
bool RunBuild(Build&& build, Args&&... args) {
    if constexpr (std::is_same_v<decltype(build(std::forward<Args>(args)...)), bool>) {
        return build(std::forward<Args>(args)...);
    } else {
        build(std::forward<Args>(args)...);
        return true;
    }
}

inline HandlerResult ErrorInto(JsonPtr result, const std::string& text) {
    HandlerResult out;
    if (!result) return HandlerResult::Error(text);
    ClearObject(result.get());
    if (cJSON* item = cJSON_CreateString(text.c_str())) cJSON_AddItemToObject(result.get(), "error", item);
    out.result = std::move(result);
    return out;
}

template <typename Build, typename... Args>
HandlerResult RunGuarded(JsonPtr result, const char* out_of_memory, const char* unknown, Build&& build,
                         Args&&... args) {
    try {
        HandlerResult out;
        out.ok = RunBuild(build, result.get(), std::forward<Args>(args)...);
        out.result = std::move(result);
        return out;
    } catch (...) {
        return ErrorInto(std::move(result), FailureText(out_of_memory, unknown));
    }
}

// As RunGuarded, writing the result object as text charged to `charge`
// (null: not charged); nothing of a failed writer's text is kept.
template <typename Build, typename... Args>
HandlerResult RunGuardedText(ReplyCharge* charge, const char* out_of_memory, const char* unknown, Build&& build,
                             Args&&... args) {
    try {
        JsonWriter out(kMaxReplyTextBytes, charge);
        out.BeginObject();
        HandlerResult result;
        result.ok = RunBuild(build, out, std::forward<Args>(args)...);
        out.EndObject();
        result.text = out.Finish();
        return result;
    } catch (...) {
        return HandlerResult::Error(FailureText(out_of_memory, unknown));
    }
}

}  // namespace detail

// A report over the request's opened file.
template <typename Build>
HandlerResult FileReport(const RequestContext& context, const ReportTexts& texts, Build&& build) {
    JsonPtr result(cJSON_CreateObject());
    if (!result) return HandlerResult::Error(texts.out_of_memory);
    const PeFileState& file = context.file;
    if (!file.isOpened) return detail::ErrorInto(std::move(result), texts.not_opened);
    return detail::RunGuarded(std::move(result), texts.out_of_memory, texts.unknown, std::forward<Build>(build),
                              file);
}

// A handler over the file state that makes no opened check of its own (the
// state of a closed file is empty): `build` gets the request's state
// whether a file is open or not.
template <typename Build>
HandlerResult FileStateReport(const RequestContext& context, const char* out_of_memory, const char* unknown,
                              Build&& build) {
    JsonPtr result(cJSON_CreateObject());
    if (!result) return HandlerResult::Error(out_of_memory);
    const PeFileState& file = context.file;
    return detail::RunGuarded(std::move(result), out_of_memory, unknown, std::forward<Build>(build), file);
}

// FileReport writing text: `build(JsonWriter&, const PeFileState&)`.
template <typename Build>
HandlerResult FileTextReport(const RequestContext& context, const ReportTexts& texts, Build&& build) {
    const PeFileState& file = context.file;
    if (!file.isOpened) return HandlerResult::Error(texts.not_opened);
    return detail::RunGuardedText(context.reply, texts.out_of_memory, texts.unknown, std::forward<Build>(build),
                                  file);
}

// FileStateReport writing text: `build(JsonWriter&, const PeFileState&)`.
template <typename Build>
HandlerResult FileStateTextReport(const RequestContext& context, const char* out_of_memory, const char* unknown,
                                  Build&& build) {
    const PeFileState& file = context.file;
    return detail::RunGuardedText(context.reply, out_of_memory, unknown, std::forward<Build>(build), file);
}

// A handler that touches no file state (the dispatcher takes no lock for it).
template <typename Build>
HandlerResult StatelessReport(const char* out_of_memory, const char* unknown, Build&& build) {
    JsonPtr result(cJSON_CreateObject());
    if (!result) return HandlerResult::Error(out_of_memory);
    return detail::RunGuarded(std::move(result), out_of_memory, unknown, std::forward<Build>(build));
}

}  // namespace tarnwick
