// Interface "ExceptionTable": the RUNTIME_FUNCTION entries of the exception
// directory with the header of each entry's unwind information, read by the
// file's Machine: 12-byte x64 records for AMD64, 8-byte records with packed
// or unpacked (.xdata) unwind data for ARM64. A table can
// hold hundreds of thousands of entries; the reply is written as text,
// bounded by the reply cap.
#include "text/flag_texts.h"
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "pe/pe_constants.h"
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
// WriteEntry reads this struct directly from the file, so its size has to stay that of the
// four-byte header on disk.
static_assert(sizeof(UnwindHeader) == 4);

// Matched against the flags after WriteEntry has shifted them down by 3, so the masks start at
// 0x1. A first byte of 0x19 gives version 1 and flags 0x3, an exception and a termination handler.
constexpr FlagText kUnwindFlagTexts[] = {
    Bit(0x1, "Exception handler; "),
    Bit(0x2, "Termination handler; "),
    Bit(0x4, "Chained unwind info; "),
};

// Ordered by the register numbers of the x64 encoding, not by name: 4 is RSP, 5 is RBP. The index
// is a 4-bit field, so it can't run past the 16 entries.
constexpr const char* kRegisterNames[16] = {"RAX", "RCX", "RDX", "RBX", "RSP", "RBP", "RSI", "RDI",
                                            "R8",  "R9",  "R10", "R11", "R12", "R13", "R14", "R15"};

// Indexed by the two low bits of UnwindData, so the four texts cover every possible value.
constexpr const char* kArm64FlagTexts[4] = {
    "Unpacked (.xdata record)",
    "Packed",
    "Packed, a fragment without prolog or epilog",
    "Reserved (flag 3)",
};
constexpr uint32_t kArm64FlagUnpacked = 0;
constexpr uint32_t kArm64FlagReserved = 3;

// Bits [low, low + width) of `word`.
uint32_t Bits(uint32_t word, unsigned low, unsigned width) { return (word >> low) & ((1u << width) - 1); }

// An entry takes one of three shapes by its flag: a reserved one ends after its description, a
// packed one is decoded from the UnwindData word alone, an unpacked one follows that word to an
// .xdata record. Each path has to close the object itself before it returns.
void WriteArm64Entry(JsonWriter& out, const PeFileState& file, uint64_t index, const Arm64RuntimeFunction& f) {
    const uint32_t flag = Bits(f.UnwindData, 0, 2);
    out.BeginObject();
    out.AddUnsigned("function_index", index + 1);
    out.AddHexDec("begin_address_rva", f.BeginAddress);
    out.AddHexDec("unwind_data", f.UnwindData);
    out.AddUnsigned("unwind_flag", flag);
    out.AddString("unwind_flag_desc", kArm64FlagTexts[flag]);
    if (flag == kArm64FlagReserved) {
        out.EndObject();
        return;
    }
    // Flags 1 and 2 share one bit layout; they differ only in the description written above.
    if (flag != kArm64FlagUnpacked) {
        // The length is counted in 4-byte instructions: a field of 16 means 64 bytes, and the 11
        // bits reach at most 8188.
        const uint32_t length = Bits(f.UnwindData, 2, 11) * 4;
        // Widened to 64 bits before the addition, so a begin address near the 32-bit limit doesn't
        // wrap to a small end address.
        out.AddHexDec("end_address_rva", uint64_t{f.BeginAddress} + length);
        out.AddHexDec("function_length", length);
        out.AddUnsigned("reg_f", Bits(f.UnwindData, 13, 3));
        out.AddUnsigned("reg_i", Bits(f.UnwindData, 16, 4));
        out.AddBool("homes_parameters", Bits(f.UnwindData, 20, 1) != 0);
        out.AddUnsigned("cr", Bits(f.UnwindData, 21, 2));
        // The 9-bit field counts units of 16 bytes, so 5 is shown as a frame of 80 bytes.
        out.AddHexDec("frame_size", uint64_t{Bits(f.UnwindData, 23, 9)} * 16);
        out.EndObject();
        return;
    }
    // The flag bits are 0 on this path, so the word is itself the record's RVA, a multiple of 4.
    const uint32_t xdata = f.UnwindData & ~uint32_t{3};
    out.AddHexDec("unwind_info_rva", xdata);
    // An RVA in no section and a header outside the file both leave `header` empty and get the
    // same reason. The entry stays in the list and the table goes on.
    const std::optional<uint64_t> offset = file.headers.RvaToOffset(xdata);
    const std::optional<uint32_t> header = offset ? file.reader().Try<uint32_t>(*offset) : std::nullopt;
    if (!header) {
        out.AddString("unwind_reason", "The unwind information lies in no section or outside the file");
        out.EndObject();
        return;
    }
    // An 18-bit count of 4-byte instructions, so unpacked records describe functions of up to
    // 1048572 bytes, far beyond the packed form.
    const uint32_t length = Bits(*header, 0, 18) * 4;
    uint32_t epilogs = Bits(*header, 22, 5);
    uint32_t code_words = Bits(*header, 27, 5);
    // Both counts 0: a second word holds the extended counts.
    const std::optional<uint32_t> extended =
        epilogs == 0 && code_words == 0 ? file.reader().Try<uint32_t>(*offset + 4) : std::nullopt;
    // Replaces both zero counts with the wider fields: a second word of 0x00020021 gives 33
    // epilogs and 2 code words. If that word can't be read, both counts stay 0.
    if (extended) {
        epilogs = Bits(*extended, 0, 16);
        code_words = Bits(*extended, 16, 8);
    }
    out.AddHexDec("end_address_rva", uint64_t{f.BeginAddress} + length);
    out.AddHexDec("function_length", length);
    out.AddUnsigned("unwind_version", Bits(*header, 18, 2));
    out.AddBool("exception_data", Bits(*header, 20, 1) != 0);
    out.AddBool("single_epilog", Bits(*header, 21, 1) != 0);
    out.AddUnsigned("epilog_count", epilogs);
    out.AddUnsigned("code_words", code_words);
    out.EndObject();
}

// The shortest text one entry can take; bounds the entry count by the reply
// cap before anything is written.
constexpr size_t kMinEntryTextBytes = 200;

// The three addresses come from the table record and are written first, so an entry whose unwind
// header can't be read still shows them, followed by the reason.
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
    // Register number 0 means that the function has no frame register, so the RAX entry of
    // kRegisterNames is never shown here.
    out.AddString("frame_register_desc", frame_register == 0 ? "No frame register" : kRegisterNames[frame_register]);
    // Written as stored, in units of 16 bytes: a value of 3 stands for an offset of 48 bytes.
    out.AddUnsigned("frame_offset", unwind->frame >> 4);
    out.EndObject();
}

// The table as records of `Record`, each written by `write`.
template <typename Record, typename Write>
void WriteTable(JsonWriter& result, const PeFileState& file, const LocatedDirectory& directory, Write&& write) {
    // The division drops a partial record at the end: 100 bytes of 12-byte records give 8 entries.
    // The offset is dereferenced unchecked, so the caller must have made sure that it is set.
    const auto table =
        file.reader().Array<Record>(*directory.offset, directory.size / sizeof(Record), "exception directory");
    const uint64_t count = table.size();
    // Checked before the first write, so a table that is too large is refused as a whole and not
    // cut off midway.
    if (count > kMaxReplyTextBytes / kMinEntryTextBytes)
        throw ReportError("The exception table has more entries than one reply can carry");

    // Reserves 300 bytes an entry, the minimum plus some room, so that a long table seldom has to
    // grow the text.
    result.Reserve(count * (kMinEntryTextBytes + 100));
    result.AddString("message", "Exception table parsed successfully");
    result.BeginObject("exception_info");
    result.AddUnsigned("function_count", count);
    AddDirectoryPlace(result, "exception_dir", directory);
    result.BeginArray("runtime_functions");
    for (uint64_t i = 0; i < count; ++i) write(result, file, i, table[i]);
    result.EndArray();
    result.EndObject();
}

}  // namespace

// A missing directory is a normal reply with a count of 0 and a reason; a directory that can't be
// located or decoded is a ReportError.
HandlerResult HandleExceptionTable(RequestContext& context, const Params&) {
    return FileReport(context, kTexts, [](JsonWriter& result, const PeFileState& file) {
        const LocatedDirectory directory = LocateDirectory(file, kDirException);
        const bool i386 = file.headers.File().Machine == kMachineI386;
        // An i386 file takes this branch even if its directory entry is filled in, and its own
        // reason then wins over the one for an absent directory.
        if (!directory.present || i386) {
            result.BeginObject("exception_info");
            result.AddUnsigned("function_count", 0);
            result.AddString("reason", i386 ? "An i386 file has no exception directory (32-bit x86 exception "
                                              "handlers are registered at run time, SafeSEH lists them)"
                                            : "Exception directory not found (absent or RVA 0 in the data directory table)");
            result.EndObject();
            result.AddString("message", "Exception directory not found");
            return;
        }
        // The directory is stated but can't be mapped to file bytes, which is an error and not an
        // empty table. WriteTable relies on this check when it dereferences the offset.
        if (!directory.offset)
            throw ReportError("The exception directory RVA lies in no section, unable to read the exception table");
        // The machine decides the record size as well as the writer: 240 bytes are 20 records for
        // AMD64 but 30 for ARM64, so reading with the wrong type would yield meaningless entries.
        const uint16_t machine = file.headers.File().Machine;
        if (machine == kMachineAmd64)
            WriteTable<RuntimeFunction>(result, file, directory, WriteEntry);
        else if (machine == kMachineArm64)
            WriteTable<Arm64RuntimeFunction>(result, file, directory, WriteArm64Entry);
        else
            throw ReportError("The exception table of Machine " + FormatHex8(machine) +
                              " is not decoded (its records are read for AMD64 and ARM64 files)");
    });
}

}  // namespace tarnwick
