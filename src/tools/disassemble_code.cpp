// Interface "DisassembleCode": a stretch of the file on disk decoded as
// x86-64 instructions by capstone.
#include <capstone/capstone.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "frame/handlers.h"
#include "tools/file_stretch.h"
#include "tools/json_array_text.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to construct response",
                             "Unknown error, exception occurred during disassembly"};

constexpr const char* kCapstoneInfo = "Capstone engine, architecture x86, 64-bit mode (CS_ARCH_X86, CS_MODE_64)";
constexpr size_t kMaxTextChars = 255;
constexpr size_t kTextPerCodeByte = 52;  // JSON text per byte of typical code, about  // an instruction's text: mnemonic, one blank, operands

// The capstone handle of one request.
class Engine {
public:
    Engine() {
        if (cs_open(CS_ARCH_X86, CS_MODE_64, &handle_) != CS_ERR_OK) handle_ = 0;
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
size_t DecodeInto(JsonArrayText& out, const uint8_t* code, size_t size, uint64_t start_foa) {
    Engine engine;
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
        out.Key("opcode_size_bytes");
        out.Number(insn->size);
        out.Key("opstring_size_chars");
        out.Number(static_cast<double>(text.size()));
        out.Key("real_foa_hex");
        out.Hex8(foa);
        out.Key("real_foa_dec");
        out.Number(JsonNumber(foa));
        out.Key("opcode_hex_array");
        out.BeginArray();
        for (uint16_t k = 0; k < insn->size; ++k) out.ByteCell(insn->bytes[k]);
        out.EndArray();
        out.Key("disassembled_instruction");
        out.String(text);
        out.EndObject();
        ++count;
    }
    return count;
}

}  // namespace

HandlerResult HandleDisassembleCode(const Params& params) {
    return FileReport(kTexts, [&](cJSON* result, const PeFileState& file) {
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

        JsonArrayText instructions;
        instructions.Reserve(count * kTextPerCodeByte);
        const size_t decoded = DecodeInto(instructions, buffer.get(), count, static_cast<uint64_t>(start));
        buffer.reset();
        if (decoded == 0) {
            std::fputs("[!] Disassembly did not get any instructions (may be a data region or engine initialization "
                       "failure)\n",
                       stdout);
            std::fflush(stdout);
        }

        JsonPtr disasm(NewObject());
        cJSON* config = AddObject(disasm.get(), "disasm_config");
        AddString(config, "file_path", file.filePath);
        AddHexDec(config, "start_foa", static_cast<uint64_t>(start));
        AddHexDec(config, "disasm_len", static_cast<uint64_t>(length));
        AddString(config, "capstone_info", kCapstoneInfo);
        AddItem(disasm.get(), "disasm_instructions", instructions.Finish());
        cJSON* statistics = AddObject(disasm.get(), "statistics");
        AddUnsigned(statistics, "total_instructions", decoded);
        AddUnsigned(statistics, "total_bytes_disassembled", static_cast<uint64_t>(length));

        AddString(result, "message", decoded == 0 ? "Disassembly completed, no valid instructions identified"
                                                  : "Disassembly completed, instructions successfully identified");
        AddItem(result, "disasm_result", disasm.release());
    });
}

}  // namespace tarnwick
