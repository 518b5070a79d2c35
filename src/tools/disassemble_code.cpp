// Interface "DisassembleCode": a stretch of the file on disk decoded as
// x86-64 instructions by capstone (x86 in 32-bit mode for an i386 PE32 file).
#include <capstone/capstone.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "pe/pe_constants.h"
#include "tools/file_stretch.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to construct response",
                             "Unknown error, exception occurred during disassembly"};

// How a file's code is decoded: an i386 PE32 file as 32-bit x86, every
// other file as x86-64.
struct DecodeMode {
    cs_mode mode;
    const char* info;
};
constexpr DecodeMode kMode64 = {CS_MODE_64, "Capstone engine, architecture x86, 64-bit mode (CS_ARCH_X86, CS_MODE_64)"};
constexpr DecodeMode kMode32 = {CS_MODE_32, "Capstone engine, architecture x86, 32-bit mode (CS_ARCH_X86, CS_MODE_32)"};

const DecodeMode& ModeOf(const PeHeaders& headers) {
    return headers.IsPe32() && headers.File().Machine == kMachineI386 ? kMode32 : kMode64;
}
constexpr size_t kMaxTextChars = 255;
constexpr size_t kTextPerCodeByte = 52;  // JSON text per byte of typical code, about  // an instruction's text: mnemonic, one blank, operands

// The capstone handle of one request.
class Engine {
public:
    explicit Engine(cs_mode mode) {
        if (cs_open(CS_ARCH_X86, mode, &handle_) != CS_ERR_OK) handle_ = 0;
    }
    ~Engine() {
        if (insn_) cs_free(insn_, 1);
        if (handle_) cs_close(&handle_);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The next instruction of [code, code + size) at `address`, or null when
    // the bytes there are not a valid instruction (decoding ends there).
    const cs_insn* Next(const uint8_t*& code, size_t& size, uint64_t& address) {
        if (!handle_) return nullptr;
        if (!insn_ && !(insn_ = cs_malloc(handle_))) throw std::bad_alloc();
        return cs_disasm_iter(handle_, &code, &size, &address, insn_) ? insn_ : nullptr;
    }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

// Decodes the stretch from address 0 at its first byte and writes one
// element per instruction; returns the number of instructions.
size_t DecodeInto(JsonWriter& out, const DecodeMode& mode, const uint8_t* code, size_t size, uint64_t start_foa) {
    Engine engine(mode.mode);
    uint64_t address = 0;
    size_t count = 0;
    std::string text;
    while (const cs_insn* insn = engine.Next(code, size, address)) {
        text = insn->mnemonic;
        text += ' ';
        text += insn->op_str;
        if (text.size() > kMaxTextChars) text.resize(kMaxTextChars);
        const uint64_t foa = start_foa + insn->address;
        out.BeginObject();
        out.AddUnsigned("opcode_size_bytes", insn->size);
        out.AddUnsigned("opstring_size_chars", text.size());
        out.AddHex("real_foa_hex", foa);
        out.AddUnsigned("real_foa_dec", foa);
        out.BeginArray("opcode_hex_array");
        for (uint16_t k = 0; k < insn->size; ++k) out.ByteCell(insn->bytes[k]);
        out.EndArray();
        out.AddString("disassembled_instruction", text);
        out.EndObject();
        ++count;
    }
    return count;
}

// Whether the stretch starts with an instruction (the reply's message,
// written before the list, says whether any was found).
bool StartsWithInstruction(const DecodeMode& mode, const uint8_t* code, size_t size) {
    Engine engine(mode.mode);
    uint64_t address = 0;
    return engine.Next(code, size, address) != nullptr;
}

}  // namespace

HandlerResult HandleDisassembleCode(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&](JsonWriter& result, const PeFileState& file) {
        if (file.filePath.empty()) throw ReportError(kTexts.not_opened);
        const int64_t start = DecimalParam(params, 0);
        const int64_t length = DecimalParam(params, 1);

        const int64_t size = OpenedFileSize64(file.filePath);
        const uint64_t end = static_cast<uint64_t>(start) + static_cast<uint64_t>(length);
        if (end > static_cast<uint64_t>(size))
            throw ReportError("Disassembly range exceeds file size (file size: " + FormatDec64(size) +
                              " bytes, requested range: " + FormatDec64(start) + "~" + FormatUDec64(end) + " bytes)");

        // Only a full read is decoded: bytes that did not arrive (the file
        // shrank since it was measured) fail like a read that gave nothing.
        const auto count = static_cast<size_t>(length);
        StretchStream stream;
        int error_number = 0;
        std::unique_ptr<uint8_t[]> buffer;
        size_t got = 0;
        if (stream.Open(file.filePath, error_number)) {
            buffer.reset(new uint8_t[count]);
            stream.Seek(start);
            got = stream.Read(buffer.get(), count);
        }
        stream.Close();
        if (got != count)
            throw ReportError("Failed to read specified file region (start FOA: " + FormatDec64(start) +
                              ", length: " + FormatUDec64(static_cast<uint64_t>(length)) + " bytes)");

        const DecodeMode& mode = ModeOf(file.headers);
        const bool any = StartsWithInstruction(mode, buffer.get(), count);
        result.AddString("message", any ? "Disassembly completed, instructions successfully identified"
                                        : "Disassembly completed, no valid instructions identified");
        result.BeginObject("disasm_result");
        result.BeginObject("disasm_config");
        result.AddString("file_path", file.filePath);
        result.AddHexDec("start_foa", static_cast<uint64_t>(start));
        result.AddHexDec("disasm_len", static_cast<uint64_t>(length));
        result.AddString("capstone_info", mode.info);
        result.EndObject();
        result.Reserve(count * kTextPerCodeByte);
        result.BeginArray("disasm_instructions");
        const size_t decoded = DecodeInto(result, mode, buffer.get(), count, static_cast<uint64_t>(start));
        result.EndArray();
        buffer.reset();
        if (decoded == 0) {
            std::fputs("[!] Disassembly did not get any instructions (may be a data region or engine initialization "
                       "failure)\n",
                       stdout);
            std::fflush(stdout);
        }
        result.BeginObject("statistics");
        result.AddUnsigned("total_instructions", decoded);
        result.AddUnsigned("total_bytes_disassembled", static_cast<uint64_t>(length));
        result.EndObject();
        result.EndObject();
    });
}

}  // namespace tarnwick
