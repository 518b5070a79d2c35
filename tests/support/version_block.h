// Version resources (VS_VERSIONINFO) built block by block, true or with
// lengths that lie:
//
//   Bytes block = Root({StringFileInfo({String(u"CompanyName", u"Tarnwick")}), VarFileInfo()}).Build();
#pragma once

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "support/pe_builder.h"

namespace tarnwick::test {

// Low byte first, as PE data is stored: 0x04B0 becomes B0 04.
inline void Put16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Alignment counts from the start of `out`. Inside Build that is the block's own start, so it
// agrees with the enclosing block only if this block itself begins on a multiple of 4.
inline void Pad4(Bytes& out) {
    while (out.size() % 4) out.push_back(0);
}
inline Bytes Utf16(const std::u16string& text, bool terminate = true) {
    Bytes out;
    for (char16_t c : text) Put16(out, static_cast<uint16_t>(c));
    if (terminate) Put16(out, 0);
    return out;
}

// A block: header, key, padding, value, padding, children (each padded to 4
// unless `pad_children` is false). wLength and wValueLength are the true ones
// unless given.
struct Block {
    std::u16string key;
    // 1 for text, 0 for binary. It also decides whether the true wValueLength counts characters or
    // bytes.
    uint16_t type = 1;
    Bytes value;
    std::vector<Block> children;
    int length = -1;
    int value_length = -1;  // -1: the value's characters (text) or bytes
    bool pad_children = true;
    bool pad_value = true;

    Bytes Build() const {
        // Six bytes reserved for wLength, wValueLength and wType, filled in at the end because the
        // total size is known only then.
        Bytes out(6, 0);
        const Bytes k = Utf16(key);
        out.insert(out.end(), k.begin(), k.end());
        if (pad_value) Pad4(out);
        out.insert(out.end(), value.begin(), value.end());
        for (const Block& child : children) {
            // Padding goes before a child, never after the last one, so the true wLength excludes
            // trailing padding.
            if (pad_children) Pad4(out);
            const Bytes c = child.Build();
            out.insert(out.end(), c.begin(), c.end());
        }
        // A given length changes only this header field; the bytes written stay the same.
        const uint16_t len = static_cast<uint16_t>(length >= 0 ? length : static_cast<int>(out.size()));
        // "Tarnwick" with its zero takes 18 bytes, so a text block records 9.
        const uint16_t vlen = static_cast<uint16_t>(
            value_length >= 0 ? value_length : static_cast<int>(type == 1 ? value.size() / 2 : value.size()));
        out[0] = static_cast<uint8_t>(len);
        out[1] = static_cast<uint8_t>(len >> 8);
        out[2] = static_cast<uint8_t>(vlen);
        out[3] = static_cast<uint8_t>(vlen >> 8);
        out[4] = static_cast<uint8_t>(type);
        return out;
    }
};

inline Block String(const std::u16string& key, const std::u16string& value) { return {key, 1, Utf16(value), {}}; }

inline Bytes FixedInfo(uint32_t signature = 0xFEEF04BD) {
    Bytes out(52, 0);
    const uint32_t fields[] = {signature, 0x10000, 0x00010002, 0x00030004, 0x00050006, 0x00070008};
    for (size_t i = 0; i < std::size(fields); ++i)
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(fields[i] >> (8 * b));
    return out;
}

inline Block StringFileInfo(std::vector<Block> strings) {
    return {u"StringFileInfo", 1, {}, {Block{u"040904b0", 1, {}, std::move(strings)}}};
}
// The value is the words 0x0409 and 0x04B0, matching the 040904b0 table key in StringFileInfo.
inline Block VarFileInfo() {
    return {u"VarFileInfo", 1, {}, {Block{u"Translation", 0, {0x09, 0x04, 0xB0, 0x04}, {}}}};
}
inline Block Root(std::vector<Block> children, Bytes fixed = FixedInfo()) {
    return {u"VS_VERSION_INFO", 0, std::move(fixed), std::move(children)};
}

}  // namespace tarnwick::test
