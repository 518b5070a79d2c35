// Interface "Disassemble": code decoded from a file offset, RVA or VA in the
// file's own machine mode (x86-64, i386, ARM64), each instruction with its
// three addresses and, where an operand is an address, what lies there (an
// import through its address table slot, an export, a function start, a
// string literal, or a section and offset).
#include <capstone/capstone.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "platform/hex_digits.h"
#include "text/numbers.h"
#include "frame/handler_frame.h"
#include "pe/code_map.h"
#include "tools/disassemble.h"
#include "pe/pe_constants.h"

namespace tarnwick {
namespace {

constexpr ReportTexts kTexts{"PE file is not opened, please call open first",
                             "Memory allocation failed, unable to construct response",
                             "Unknown error, exception occurred during disassembly"};

constexpr uint64_t kMaxInstructionBytes = 15;
constexpr uint16_t kArm64WordSize = 4;
constexpr uint64_t kLiteralChars = 64;       // a string literal target is cut here
constexpr size_t kTextPerInstruction = 320;  // reply text of a typical instruction, about

// The decoder set-up for a file header Machine.
struct DecodeMode {
    cs_arch arch;
    cs_mode mode;
    const char* name;
    uint64_t address_mask;  // absolute addresses wrap at the mode's width
};

std::optional<DecodeMode> ModeOfMachine(uint16_t machine) {
    switch (machine) {
        case kMachineAmd64: return DecodeMode{CS_ARCH_X86, CS_MODE_64, "x86-64", UINT64_MAX};
        case kMachineI386: return DecodeMode{CS_ARCH_X86, CS_MODE_32, "x86 (32-bit)", UINT32_MAX};
        case kMachineArm64: return DecodeMode{CS_ARCH_ARM64, CS_MODE_ARM, "ARM64", UINT64_MAX};
        default: return std::nullopt;
    }
}

// The capstone handle of one request, with operand details on.
class Decoder {
public:
    explicit Decoder(const DecodeMode& mode) {
        if (cs_open(mode.arch, mode.mode, &handle_) != CS_ERR_OK) throw ReportError("The disassembly engine could not be started");
        if (cs_option(handle_, CS_OPT_DETAIL, CS_OPT_ON) != CS_ERR_OK || !(insn_ = cs_malloc(handle_))) {
            cs_close(&handle_);
            throw std::bad_alloc();
        }
    }
    ~Decoder() {
        cs_free(insn_, 1);
        cs_close(&handle_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    const cs_insn* Next(const uint8_t*& code, size_t& size, uint64_t& address) {
        return cs_disasm_iter(handle_, &code, &size, &address, insn_) ? insn_ : nullptr;
    }
    bool IsBranch(const cs_insn& insn) const {
        return cs_insn_group(handle_, &insn, CS_GRP_JUMP) || cs_insn_group(handle_, &insn, CS_GRP_CALL) ||
               cs_insn_group(handle_, &insn, CS_GRP_RET);
    }
    const char* RegisterName(unsigned reg) const { return cs_reg_name(handle_, reg); }

private:
    csh handle_ = 0;
    cs_insn* insn_ = nullptr;
};

// What a request asks for, as the parameter check left it.
enum class Unit { kInstructions, kBytes };
struct Request {
    std::string place;  // "foa", "rva" or "va"
    uint64_t address = 0;
    uint64_t count = 0;
    Unit unit = Unit::kInstructions;
};

Request ReadRequest(const Params& params) {
    Request request;
    request.place = params[0];
    int64_t value = 0;
    ParseNumberParam(params[1], value);
    request.address = static_cast<uint64_t>(value);
    ParseNumberParam(params[2], value);
    request.count = static_cast<uint64_t>(value);
    if (params.size() > 3 && params[3] == "bytes") request.unit = Unit::kBytes;
    return request;
}

// Where decoding starts: its file offset and RVA, and the end of the raw
// data of the section that holds it (cut at the end of the file).
struct Start {
    uint64_t offset = 0;
    uint64_t rva = 0;
    uint64_t end = 0;
};

Start Locate(const PeFileState& file, const Request& request, uint64_t image_base) {
    Start start;
    if (request.place == "foa") {
        const auto rva = file.headers.OffsetToRva(request.address);
        if (!rva) throw ReportError("The start file offset lies in no section's raw data");
        start.offset = request.address;
        start.rva = *rva;
    } else {
        if (request.place == "va" && request.address < image_base)
            throw ReportError("The start VA lies below the image base");
        start.rva = request.place == "va" ? request.address - image_base : request.address;
        const auto offset = file.headers.RvaToOffset(start.rva);
        if (!offset) throw ReportError("The start " + std::string(request.place == "va" ? "VA" : "RVA") +
                                       " lies in no section's raw data");
        start.offset = *offset;
    }
    // The section the lookup chose: the first whose raw data holds the file
    // offset (OffsetToRva) or the RVA (RvaToOffset), sums taken modulo 2^32.
    for (const SectionHeader& section : file.headers.Sections()) {
        const uint32_t first = request.place == "foa" ? section.PointerToRawData : section.VirtualAddress;
        const uint64_t at = request.place == "foa" ? start.offset : start.rva;
        if (first <= at && at < uint32_t{first + section.SizeOfRawData}) {
            start.end = uint64_t{section.PointerToRawData} + section.SizeOfRawData;
            break;
        }
    }
    // Raw data that the file does not hold is not decoded.
    if (start.offset >= file.reader().size())
        throw ReportError("The start lies in a section's raw data past the end of the file");
    start.end = std::max(start.offset, std::min(start.end, file.reader().size()));
    return start;
}

// The first operand that is an address: RIP-relative or absolute memory,
// a branch target, or an immediate that falls inside the image.
struct AddressOperand {
    uint64_t va = 0;
    bool memory = false;  // the instruction reads or writes there
    bool branch = false;  // control goes there
};

struct Image {
    uint64_t base = 0;
    uint64_t size = 0;
    bool Holds(uint64_t va) const { return va >= base && va - base < size; }
};

std::optional<AddressOperand> FindX86AddressOperand(const Decoder& decoder, const cs_insn& insn, const DecodeMode& mode,
                                                    const Image& image) {
    const cs_x86& x86 = insn.detail->x86;
    const bool branch = decoder.IsBranch(insn);
    for (uint8_t i = 0; i < x86.op_count; ++i) {
        const cs_x86_op& op = x86.operands[i];
        if (op.type == X86_OP_MEM) {
            const uint64_t disp = static_cast<uint64_t>(op.mem.disp);
            if (op.mem.base == X86_REG_RIP) return AddressOperand{insn.address + insn.size + disp, true, false};
            const uint64_t va = disp & mode.address_mask;
            if (op.mem.base == X86_REG_INVALID && op.mem.index == X86_REG_INVALID &&
                op.mem.segment == X86_REG_INVALID && image.Holds(va))
                return AddressOperand{va, true, false};
        } else if (op.type == X86_OP_IMM) {
            const uint64_t va = static_cast<uint64_t>(op.imm) & mode.address_mask;
            if (branch) return AddressOperand{va, false, true};
            if (image.Holds(va)) return AddressOperand{va, false, false};
        }
    }
    return std::nullopt;
}

// ARM64 code reaches an address in two steps: ADRP puts its 4 KiB page in a
// register, then a load, store or ADD through that register adds the offset.
// The pages still held in registers since the last branch are kept here, by
// register number (an X register and its W half are one); a write to a
// register forgets its page.
class Arm64Pages {
public:
    std::optional<AddressOperand> Find(const Decoder& decoder, const cs_insn& insn, const Image& image) {
        const cs_arm64& arm = insn.detail->arm64;
        std::optional<AddressOperand> found;
        if (decoder.IsBranch(insn)) {
            for (uint8_t i = 0; i < arm.op_count && !found; ++i)
                if (arm.operands[i].type == ARM64_OP_IMM)
                    found = AddressOperand{static_cast<uint64_t>(arm.operands[i].imm), false, true};
            pages_.clear();
            return found;
        }
        for (uint8_t i = 0; i < arm.op_count && !found; ++i) {
            const cs_arm64_op& op = arm.operands[i];
            if (op.type == ARM64_OP_MEM && op.mem.index == ARM64_REG_INVALID) {
                if (const auto page = PageIn(decoder, op.mem.base))
                    found = AddressOperand{*page + static_cast<uint64_t>(static_cast<int64_t>(op.mem.disp)), true, false};
            } else if (op.type == ARM64_OP_IMM && insn.id == ARM64_INS_ADR) {
                found = AddressOperand{static_cast<uint64_t>(op.imm), false, false};
            } else if (op.type == ARM64_OP_IMM && insn.id == ARM64_INS_LDR) {
                found = AddressOperand{static_cast<uint64_t>(op.imm), true, false};  // a literal load
            } else if (op.type == ARM64_OP_IMM && insn.id == ARM64_INS_ADD && i == 2 &&
                       arm.operands[1].type == ARM64_OP_REG) {
                if (const auto page = PageIn(decoder, arm.operands[1].reg))
                    found = AddressOperand{*page + static_cast<uint64_t>(op.imm), false, false};
            }
        }
        if (found && !found->memory && !image.Holds(found->va)) found.reset();
        for (uint8_t i = 0; i < arm.op_count; ++i)
            if (arm.operands[i].type == ARM64_OP_REG && (arm.operands[i].access & CS_AC_WRITE))
                pages_.erase(Number(decoder, arm.operands[i].reg));
        if (insn.id == ARM64_INS_ADRP && arm.op_count == 2 && arm.operands[0].type == ARM64_OP_REG &&
            arm.operands[1].type == ARM64_OP_IMM)
            pages_[Number(decoder, arm.operands[0].reg)] = static_cast<uint64_t>(arm.operands[1].imm);
        return found;
    }

private:
    // "x8" and "w8" are register 8; other registers keep their own names.
    static std::string Number(const Decoder& decoder, unsigned reg) {
        const char* name = decoder.RegisterName(reg);
        if (!name) return {};
        return (name[0] == 'x' || name[0] == 'w') ? std::string(name + 1) : std::string(name);
    }
    std::optional<uint64_t> PageIn(const Decoder& decoder, unsigned reg) const {
        const auto it = pages_.find(Number(decoder, reg));
        return it == pages_.end() ? std::nullopt : std::optional<uint64_t>(it->second);
    }

    std::map<std::string, uint64_t> pages_;
};

void WriteTarget(JsonWriter& out, const PeFileState& file, const CodeMap& names, const Image& image,
                 const AddressOperand& target) {
    out.BeginObject("target");
    out.AddHexDec("va", target.va);
    const bool mapped = target.va >= image.base && target.va - image.base <= UINT32_MAX;
    const uint64_t rva = target.va - image.base;
    const auto section = mapped ? file.headers.SectionAtRva(rva, PeHeaders::SectionSize::kLarger) : std::nullopt;
    const std::optional<uint64_t> found = mapped ? file.headers.RvaToOffset(rva) : std::nullopt;
    const bool located = found.has_value();  // the raw data of a section holds the target
    const uint64_t offset = found.value_or(0);
    if (mapped) out.AddHexDec("rva", rva);
    if (located) out.AddHexDec("foa", offset);
    std::optional<std::string> name;
    std::optional<StringLiteral> literal;
    const char* kind = "outside_sections";
    if (target.memory && (name = names.ImportAt(rva))) {
        kind = "import";
    } else if (mapped && (name = names.ExportAt(rva))) {
        kind = "export";
    } else if (mapped && names.IsExceptionStart(rva)) {
        kind = "function";
    } else if (section) {
        kind = "section";
        if (!target.branch) {
            if (located && (literal = StringLiteralAt(file.reader(), offset, kLiteralChars))) kind = "string";
        }
    }
    out.AddString("kind", kind);
    if (name) out.AddString("name", *name);
    if (literal) {
        out.AddString("encoding", literal->utf16 ? "utf16" : "ascii");
        out.AddString("text", literal->text);
        out.AddBool("text_cut", literal->cut);
    }
    if (section) {
        out.AddString("section", SectionName(*section));
        out.AddHexDec("section_offset", rva - section->VirtualAddress);
    }
    out.EndObject();
}

// "48 8B 05 ...": an instruction's bytes as upper-case pairs.
std::string ByteText(const uint8_t* bytes, uint16_t size) {
    std::string text;
    text.reserve(size * 3u);
    for (uint16_t k = 0; k < size; ++k) {
        if (k) text += ' ';
        text += platform::kUpperHexDigits[bytes[k] >> 4];
        text += platform::kUpperHexDigits[bytes[k] & 0xF];
    }
    return text;
}

// The little-endian 32-bit word at `bytes` (an ARM64 instruction word).
uint32_t LittleEndianWord(const uint8_t* bytes) {
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

struct Statistics {
    uint64_t instructions = 0;
    uint64_t bytes = 0;
    const char* stop_reason = "";
};

Statistics DecodeInto(JsonWriter& out, const PeFileState& file, const CodeMap& names, const DecodeMode& mode,
                      const Image& image, const Request& request, const Start& start) {
    const uint64_t available = start.end - start.offset;
    const uint64_t wanted = request.unit == Unit::kBytes ? request.count : request.count * kMaxInstructionBytes;
    const uint64_t window = std::min(available, wanted);
    const uint64_t max_instructions = request.unit == Unit::kBytes ? kMaxDisassembleInstructions : request.count;
    const std::string_view bytes = file.reader().Bytes(start.offset, window, "code");

    Decoder decoder(mode);
    Arm64Pages pages;
    const auto* code = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t size = bytes.size();
    uint64_t address = image.base + start.rva;
    Statistics statistics;
    while (statistics.instructions < max_instructions) {
        const cs_insn* insn = decoder.Next(code, size, address);
        // An ARM64 word the engine does not know (padding, a newer extension):
        // every instruction is one word, so decoding goes on after it, the word
        // shown as ".inst" with its value.
        const bool undecoded = !insn && mode.arch == CS_ARCH_ARM64 && size >= kArm64WordSize;
        if (!insn && !undecoded) break;
        const uint64_t va = undecoded ? address : insn->address;
        const uint16_t length = undecoded ? kArm64WordSize : insn->size;
        const uint64_t delta = va - image.base - start.rva;
        const uint64_t rva = start.rva + delta;
        out.BeginObject();
        out.AddHexDec("foa", start.offset + delta);
        out.AddHexDec("rva", rva);
        out.AddHexDec("va", va);
        out.AddUnsigned("size", length);
        out.AddString("bytes", ByteText(undecoded ? code : insn->bytes, length));
        out.AddString("mnemonic", undecoded ? ".inst" : insn->mnemonic);
        out.AddString("operands", undecoded ? FormatHex8(LittleEndianWord(code)) : std::string(insn->op_str));
        if (names.IsFunctionStart(rva)) {
            out.AddBool("function_start", true);
            if (auto name = names.ExportAt(rva)) out.AddString("function_name", *name);
        }
        const auto target = undecoded                      ? std::nullopt
                            : mode.arch == CS_ARCH_ARM64 ? pages.Find(decoder, *insn, image)
                                                         : FindX86AddressOperand(decoder, *insn, mode, image);
        if (target) WriteTarget(out, file, names, image, *target);
        out.EndObject();
        if (undecoded) {
            code += kArm64WordSize;
            size -= kArm64WordSize;
            address += kArm64WordSize;
        }
        ++statistics.instructions;
        statistics.bytes += length;
    }
    if (statistics.instructions == max_instructions)
        statistics.stop_reason = request.unit == Unit::kBytes ? "instruction bound reached" : "count reached";
    else if (size != 0)
        statistics.stop_reason = "bytes that are no valid instruction";
    else if (window == wanted && request.unit == Unit::kBytes)
        statistics.stop_reason = "byte count reached";
    else
        statistics.stop_reason = "end of the section's raw data";
    return statistics;
}

}  // namespace

HandlerResult HandleDisassemble(RequestContext& context, const Params& params) {
    return FileReport(context, kTexts, [&](JsonWriter& result, const PeFileState& file) {
        const Request request = ReadRequest(params);
        const uint16_t machine = file.headers.File().Machine;
        const std::optional<DecodeMode> mode = ModeOfMachine(machine);
        if (!mode)
            throw ReportError("Disassemble decodes AMD64, i386 and ARM64 code; Machine " + FormatHex8(machine) +
                              " is not decoded");
        const Image image{file.headers.ImageBase(), TARNWICK_OPTIONAL_FIELD(file.headers, SizeOfImage)};
        const Start start = Locate(file, request, image.base);
        const CodeMap names(file);

        result.AddString("message", "Disassembly completed");
        result.BeginObject("disassemble_result");
        result.BeginObject("disassemble_config");
        result.AddString("file_path", file.filePath);
        result.AddHexDec("machine", machine);
        result.AddString("mode", mode->name);
        result.AddHexDec("start_foa", start.offset);
        result.AddHexDec("start_rva", start.rva);
        result.AddHexDec("start_va", image.base + start.rva);
        result.AddUnsigned("count", request.count);
        result.AddString("count_unit", request.unit == Unit::kBytes ? "bytes" : "instructions");
        result.AddUnsigned("max_instructions", kMaxDisassembleInstructions);
        result.BeginArray("name_notes");
        for (const std::string& note : names.notes()) result.String(note);
        result.EndArray();
        result.EndObject();
        result.Reserve(std::min<uint64_t>(request.count, kMaxDisassembleInstructions) * kTextPerInstruction);
        result.BeginArray("instructions");
        const Statistics statistics = DecodeInto(result, file, names, *mode, image, request, start);
        result.EndArray();
        result.BeginObject("statistics");
        result.AddUnsigned("instruction_count", statistics.instructions);
        result.AddUnsigned("bytes_decoded", statistics.bytes);
        result.AddString("stop_reason", statistics.stop_reason);
        result.EndObject();
        result.EndObject();
    });
}

}  // namespace tarnwick
