// The common shape of interface handlers.
//
// A report handler over the opened file is typically:
//
//   HandlerResult HandleDosHead(RequestContext& context, const Params&) {
//       return FileReport(context, kDosHeadTexts, [](JsonWriter& result, const PeFileState& file) {
//           const DosHeader& dos = file.headers.Dos();
//           result.BeginObject("dos_header");
//           result.AddHexDec("e_magic", dos.e_magic);
//           ...
//           result.EndObject();
//           result.AddString("message", "...");
//       });
//   }
//
// Every reply is written with the reply writer (frame/json_writer.h): the
// entry points below hand `build` a JsonWriter with the result object
// opened, and `build` writes the members in key order. There are three:
//   FileReport       over the request's opened file; answers `not_opened`
//                    when the request's session has no file open;
//   FileStateReport  over the request's file state, open or not;
//   StatelessReport  over no file state.
// Each turns what `build` throws into a result that holds only "error" (what
// was written before is dropped):
//   OutsideFile        -> OutsideFileText (the fixed truncated-structure text)
//   ReportError(text)  -> text (LimitExceeded as well; the writer's size cap
//                         kMaxReplyTextBytes answers kReplyTooLargeText)
//   std::bad_alloc     -> texts.out_of_memory
//   anything else      -> texts.unknown
// `build` may return void (success) or bool (the handler's `ok`). A handler
// that fails before it writes anything returns HandlerResult::Error(text).
// The writer charges the request's ReplyCharge (context.reply) as it grows;
// a refused growth ends the build, and the request answers the server's
// over-budget reply.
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

// The "error" texts of a handler's failures.
struct FailureTexts {
    const char* out_of_memory;  // when an allocation fails
    const char* unknown;        // for any other failure
};

// The "error" texts of a report over the opened file: "not opened" first,
// then the failures' (`{"not opened", "out of memory", "unknown"}`).
struct ReportTexts {
    constexpr ReportTexts(const char* not_opened_text, const char* out_of_memory, const char* unknown)
        : not_opened(not_opened_text), failure{out_of_memory, unknown} {}

    const char* not_opened;  // when no file is open
    FailureTexts failure;
};

namespace detail {

// The "error" text of the exception being handled (call inside a catch block).
inline std::string FailureText(const FailureTexts& texts) {
    try {
        throw;
    } catch (const OutsideFile& e) {
        return OutsideFileText(e);
    } catch (const ReportError& e) {  // LimitExceeded too
        return e.what();
    } catch (const std::bad_alloc&) {
        return texts.out_of_memory;
    } catch (...) {
        return texts.unknown;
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

// Writes the result object with `build(writer, args...)`; nothing of a
// failed writer's text is kept.
template <typename Build, typename... Args>
HandlerResult RunGuarded(ReplyCharge* charge, const FailureTexts& texts, Build&& build, Args&&... args) {
    try {
        JsonWriter out(kMaxReplyTextBytes, charge);
        out.BeginObject();
        HandlerResult result;
        result.ok = RunBuild(build, out, std::forward<Args>(args)...);
        out.EndObject();
        result.text = out.Finish();
        return result;
    } catch (...) {
        return HandlerResult::Error(FailureText(texts));
    }
}

}  // namespace detail

// A report over the request's opened file: `build(JsonWriter&, const PeFileState&)`.
template <typename Build>
HandlerResult FileReport(const RequestContext& context, const ReportTexts& texts, Build&& build) {
    const PeFileState& file = context.file;
    if (!file.isOpened) return HandlerResult::Error(texts.not_opened);
    return detail::RunGuarded(context.reply, texts.failure, std::forward<Build>(build), file);
}

// A handler over the file state that makes no opened check of its own (the
// state of a closed file is empty): `build(JsonWriter&, const PeFileState&)`
// gets the request's state whether a file is open or not.
template <typename Build>
HandlerResult FileStateReport(const RequestContext& context, const FailureTexts& texts, Build&& build) {
    const PeFileState& file = context.file;
    return detail::RunGuarded(context.reply, texts, std::forward<Build>(build), file);
}

// A handler that touches no file state (the dispatcher takes no lock for
// it): `build(JsonWriter&)`.
template <typename Build>
HandlerResult StatelessReport(const FailureTexts& texts, Build&& build) {
    return detail::RunGuarded(nullptr, texts, std::forward<Build>(build));
}

}  // namespace tarnwick
