// Interface "ExceptionTable": the RUNTIME_FUNCTION entries of the exception
// directory with the header of each entry's unwind information. A table can
// hold hundreds of thousands of entries; the reply is written as text,
// bounded by the reply cap.
#include "text/flag_texts.h"
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"
#include "pe/exception_records.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts = {
    "PE file is not opened, please call open first",
    "Memory allocation failed, unable to build exception table response",
    "Unknown error, failed to parse the exception table",
};

// The first four bytes of UNWIND_INFO.
struct UnwindHeader {
    uint8_t version_and_flags;  // version in bits 0-2, flags in bits 3-7
    uint8_t prolog_size;
    uint8_t code_count;
    uint8_t frame;              // register in bits 0-3, scaled offset in bits 4-7
};
static_assert(sizeof(UnwindHeader) == 4);

constexpr FlagText kUnwindFlagTexts[] = {
    Bit(0x1, "Exception handler; "),
    Bit(0x2, "Termination handler; "),
    Bit(0x4, "Chained unwind info; "),
};

constexpr const char* kRegisterNames[16] = {"RAX", "RCX", "RDX", "RBX", "RSP", "RBP", "RSI", "RDI",
                                            "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};

// The shortest text one entry can take; bounds the entry count by the reply
// cap before anything is written.
constexpr size_t kMinEntryTextBytes = 200;

void WriteEntry(JsonWriter& out, const PeFileState& file, uint64_t index, const RuntimeFunction& f) {
    out.BeginObject();
    out.AddUnsigned("function_index", index + 1);
    out.AddHexDec("begin_address_rva", f.BeginAddress);
    out.AddHexDec("end_address_rva", f.EndAddress);
    out.AddHexDec("unwind_info_rva", f.UnwindInfoAddress);
    const std::optional<uint64_t> offset = file.headers.RvaToOffset(f.UnwindInfoAddress);
    const std::optional<UnwindHeader> unwind = offset ? file.reader().Try<UnwindHeader>(*offset) : std::nullopt;
    if (!unwind) {
        out.AddString("unwind_reason", "The unwind information lies in no section or outside the file");
        out.EndObject();
        return;
    }
    const unsigned flags = unwind->version_and_flags >> 3;
    out.AddUnsigned("unwind_version", unwind->version_and_flags & 0x7);
    out.AddHexDec("unwind_flags", flags);
    out.AddString("unwind_flags_desc", JoinFlagTexts(flags, kUnwindFlagTexts, "No handler"));
    out.AddUnsigned("prolog_size", unwind->prolog_size);
    out.AddUnsigned("code_count", unwind->code_count);
    const unsigned frame_register = unwind->frame & 0xF;
    out.AddUnsigned("frame_register", frame_register);
    out.AddString("frame_register_desc", frame_register == 0 ? "No frame register" : kRegisterNames[frame_register]);
    out.AddUnsigned("frame_offset", unwind->frame >> 4);
    out.EndObject();
}

}  // namespace

HandlerResult HandleExceptionTable(const Params&) {
    return FileTextReport(kTexts, [](JsonWriter& result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirException);
        if (!directory.present) {
            result.BeginObject("exception_info");
            result.AddUnsigned("function_count", 0);
            result.AddString("reason", "Exception directory not found (absent or RVA 0 in the data directory table)");
            result.EndObject();
            result.AddString("message", "Exception directory not found");
            return;
        }
        if (!directory.offset)
            throw ReportError("The exception directory RVA lies in no section, unable to read the exception table");
        const auto table = RuntimeFunctions(file.reader(), *directory.offset, directory.size);
        const uint64_t count = table.size();
        if (count > kMaxReplyTextBytes / kMinEntryTextBytes)
            throw ReportError("The exception table has more entries than one reply can carry");

        result.Reserve(count * (kMinEntryTextBytes + 100));
        result.AddString("message", "Exception table parsed successfully");
        result.BeginObject("exception_info");
        result.AddUnsigned("function_count", count);
        AddDirectoryPlace(result, "exception_dir", directory);
        result.BeginArray("runtime_functions");
        for (uint64_t i = 0; i < count; ++i) WriteEntry(result, file, i, table[i]);
        result.EndArray();
        result.EndObject();
    });
}

}  // namespace tarnwick
