#include "clr/clr_strings.h"

#include <algorithm>
#include <array>

#include "pe/errors.h"
#include "text/numbers.h"

namespace tarnwick::clr {
namespace {

namespace method_col { constexpr size_t kRva = 0; }

// Method body headers (ECMA-335 II.25.4).
constexpr uint8_t kBodyFormatMask = 0x03;
constexpr uint8_t kBodyTiny = 0x02;
constexpr uint8_t kBodyFat = 0x03;
constexpr unsigned kTinySizeShift = 2;
constexpr unsigned kFatHeaderSizeShift = 12;  // of the first 16-bit word: the header's size in 4-byte units
constexpr uint64_t kFatCodeSizeOffset = 4;

// IL opcodes (ECMA-335 III): the operand bytes of each one-byte opcode and
// of each two-byte opcode after the 0xFE prefix; kUnknown for an unused
// code, kSwitch for switch's table (a count, then that many 4-byte targets).
constexpr int8_t kUnknown = -1;
constexpr int8_t kSwitch = -2;
constexpr uint8_t kLdstr = 0x72;
constexpr uint8_t kSwitchOpcode = 0x45;
constexpr uint8_t kTwoBytePrefix = 0xFE;
constexpr uint8_t kUserStringTable = 0x70;

constexpr auto kOneByteOperands = [] {
    std::array<int8_t, 256> sizes{};
    sizes.fill(kUnknown);
    const auto set = [&](int from, int to, int8_t size) {
        for (int op = from; op <= to; ++op) sizes[static_cast<size_t>(op)] = size;
    };
    set(0x00, 0x0D, 0);  // nop .. stloc.3
    set(0x0E, 0x13, 1);  // ldarg.s .. stloc.s
    set(0x14, 0x1E, 0);  // ldnull, ldc.i4.m1 .. ldc.i4.8
    set(0x1F, 0x1F, 1);  // ldc.i4.s
    set(0x20, 0x20, 4);  // ldc.i4
    set(0x21, 0x21, 8);  // ldc.i8
    set(0x22, 0x22, 4);  // ldc.r4
    set(0x23, 0x23, 8);  // ldc.r8
    set(0x25, 0x26, 0);  // dup, pop
    set(0x27, 0x29, 4);  // jmp, call, calli
    set(0x2A, 0x2A, 0);  // ret
    set(0x2B, 0x37, 1);  // br.s .. blt.un.s
    set(0x38, 0x44, 4);  // br .. blt.un
    sizes[kSwitchOpcode] = kSwitch;
    set(0x46, 0x6E, 0);  // ldind.*, stind.*, arithmetic, conv.*
    set(0x6F, 0x75, 4);  // callvirt, cpobj, ldobj, ldstr, newobj, castclass, isinst
    set(0x76, 0x76, 0);  // conv.r.un
    set(0x79, 0x79, 4);  // unbox
    set(0x7A, 0x7A, 0);  // throw
    set(0x7B, 0x81, 4);  // ldfld .. stobj
    set(0x82, 0x8B, 0);  // conv.ovf.*.un
    set(0x8C, 0x8D, 4);  // box, newarr
    set(0x8E, 0x8E, 0);  // ldlen
    set(0x8F, 0x8F, 4);  // ldelema
    set(0x90, 0xA2, 0);  // ldelem.*, stelem.*
    set(0xA3, 0xA5, 4);  // ldelem, stelem, unbox.any
    set(0xB3, 0xBA, 0);  // conv.ovf.*
    set(0xC2, 0xC2, 4);  // refanyval
    set(0xC3, 0xC3, 0);  // ckfinite
    set(0xC6, 0xC6, 4);  // mkrefany
    set(0xD0, 0xD0, 4);  // ldtoken
    set(0xD1, 0xDC, 0);  // conv.u2 .. endfinally
    set(0xDD, 0xDD, 4);  // leave
    set(0xDE, 0xDE, 1);  // leave.s
    set(0xDF, 0xE0, 0);  // stind.i, conv.u
    return sizes;
}();

constexpr int8_t kTwoByteOperands[] = {
    0, 0, 0, 0, 0, 0,  // arglist, ceq, cgt, cgt.un, clt, clt.un
    4, 4,              // ldftn, ldvirtftn
    kUnknown,          //
    2, 2, 2, 2, 2, 2,  // ldarg, ldarga, starg, ldloc, ldloca, stloc
    0,                 // localloc
    kUnknown,          //
    0, 1, 0, 0,        // endfilter, unaligned., volatile., tail.
    4, 4,              // initobj, constrained.
    0, 0,              // cpblk, initblk
    1, 0,              // no., rethrow
    kUnknown,          //
    4, 0, 0,           // sizeof, refanytype, readonly.
};

uint32_t LittleEndian32(std::string_view bytes, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    return value;
}

// The IL code of the body at `rva`, as far as it lies inside the file; empty
// when none can be read.
std::string_view MethodCode(const PeHeaders& headers, uint32_t rva) {
    const ByteReader& file = headers.file();
    const std::optional<uint64_t> offset = headers.RvaToOffset(rva);
    const std::optional<uint8_t> first = offset ? file.Try<uint8_t>(*offset) : std::nullopt;
    if (!first) return {};
    uint64_t start = 0, size = 0;
    if ((*first & kBodyFormatMask) == kBodyTiny) {
        start = *offset + 1;
        size = *first >> kTinySizeShift;
    } else if ((*first & kBodyFormatMask) == kBodyFat) {
        const std::optional<uint16_t> word = file.Try<uint16_t>(*offset);
        const std::optional<uint32_t> code_size = file.Try<uint32_t>(*offset + kFatCodeSizeOffset);
        if (!word || !code_size) return {};
        start = *offset + uint64_t{4} * (*word >> kFatHeaderSizeShift);
        size = *code_size;
    }
    if (start >= file.size()) return {};
    return file.TryBytes(start, std::min<uint64_t>(size, file.size() - start)).value_or(std::string_view{});
}

// Calls `load(offset)` for the user string of each ldstr in `code`.
template <typename Load>
void ScanLdstr(std::string_view code, Load&& load) {
    size_t at = 0;
    while (at < code.size()) {
        uint8_t op = static_cast<uint8_t>(code[at++]);
        int64_t operand = kOneByteOperands[op];
        if (op == kTwoBytePrefix) {
            if (at >= code.size()) return;
            op = static_cast<uint8_t>(code[at++]);
            operand = op < std::size(kTwoByteOperands) ? kTwoByteOperands[op] : kUnknown;
        } else if (operand == kSwitch) {
            if (code.size() - at < 4) return;
            operand = 4 + int64_t{4} * LittleEndian32(code, at);
        }
        if (operand == kUnknown || static_cast<uint64_t>(operand) > code.size() - at) return;
        if (op == kLdstr) {  // a two-byte opcode is never 0x72: unknown above
            const uint32_t token = LittleEndian32(code, at);
            if (token >> 24 == kUserStringTable) load(token & 0xFFFFFF);
        }
        at += static_cast<size_t>(operand);
    }
}

}  // namespace

std::vector<UserString> ReadUserStrings(const Metadata& md) {
    std::vector<UserString> strings;
    const std::optional<std::string_view>& heap = md.UserStrings().bytes;
    if (!heap) return strings;
    for (size_t at = 0; at < heap->size();) {
        const std::optional<CompressedValue> length = ReadCompressed(heap->substr(at));
        if (!length)
            throw ReportError("The #US entry at heap offset " + FormatHex8(at) + " has no valid length");
        if (length->value > heap->size() - at - length->size)
            throw ReportError("The #US entry at heap offset " + FormatHex8(at) + " (" + std::to_string(length->value) +
                              " bytes) runs past the end of the heap");
        if (length->value > 0) {
            const std::string_view bytes = heap->substr(at + length->size, length->value);
            UserString entry{static_cast<uint32_t>(at), length->value, {}};
            entry.units.resize(bytes.size() / 2);
            for (size_t i = 0; i < entry.units.size(); ++i)
                entry.units[i] = static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                                       static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
            strings.push_back(std::move(entry));
        }
        at += length->size + length->value;
    }
    return strings;
}

std::vector<HeapString> ReadHeapStrings(const Metadata& md) {
    std::vector<HeapString> strings;
    const std::string_view heap = md.Strings().bytes.value_or(std::string_view{});
    for (size_t at = 0; at < heap.size();) {
        const size_t end = std::min(heap.find('\0', at), heap.size());
        if (end > at) strings.push_back({static_cast<uint32_t>(at), heap.substr(at, end - at)});
        at = end + 1;
    }
    return strings;
}

std::unordered_map<uint32_t, std::vector<uint32_t>> UserStringLoads(const PeHeaders& headers, const Metadata& md) {
    std::unordered_map<uint32_t, std::vector<uint32_t>> loads;
    for (uint32_t row = 1; row <= md.Rows(kMethodDef); ++row) {
        const uint32_t rva = md.Cell(kMethodDef, row, method_col::kRva);
        if (rva == 0) continue;
        ScanLdstr(MethodCode(headers, rva), [&](uint32_t offset) {
            std::vector<uint32_t>& methods = loads[offset];
            if (methods.empty() || methods.back() != row) methods.push_back(row);
        });
    }
    return loads;
}

}  // namespace tarnwick::clr
