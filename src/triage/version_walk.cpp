/*
 * Decodes a version resource as a tree of nested, length-prefixed blocks and collects the content
 * and the problems met in one record. Run reads the root block, then the fixed information, whose
 * end tells where the children start; ForEachChild walks siblings and hands them to the function
 * for their level, down to single strings and translations. ReadBlock cuts a block at its parent's
 * end, and the unchecked readers U16 and U32 depend on such bounds. Malformed input is noted and
 * reading goes on where it can. Offsets count from the start of the resource, not of the file.
 */
#include "triage/version_walk.h"

#include <cstring>

#include "text/numbers.h"
#include "triage/resource_leaves.h"

namespace tarnwick {
namespace {

constexpr uint64_t kBlockHeaderSize = 6;  // wLength, wValueLength, wType
constexpr uint16_t kTextValue = 1;
constexpr char kRootKey[] = "VS_VERSION_INFO";
constexpr char kStringFileInfoKey[] = "StringFileInfo";
constexpr char kVarFileInfoKey[] = "VarFileInfo";
constexpr char kTranslationKey[] = "Translation";
constexpr size_t kStringTableKeyDigits = 8;

uint64_t Align4(uint64_t offset) { return (offset + 3) & ~uint64_t{3}; }

struct Block {
    uint64_t start = 0;
    uint64_t end = 0;  // the declared end, cut at the parent's end
    uint16_t value_length = 0;
    uint16_t type = 0;
    std::string key;
    uint64_t value_start = 0;  // where the value would start (4-aligned after the key)
    uint64_t after_key = 0;    // right after the key's terminating zero
    bool key_terminated = false;
};

// Good for a single Run: the result is moved out of record_ on return, and bytes_ is a view whose
// data must stay alive until then.
class VersionWalk {
public:
    explicit VersionWalk(std::string_view bytes) : bytes_(bytes) {}

    VersionInfoRecord Run() {
        const std::optional<Block> root = ReadBlock(0, bytes_.size());
        if (!root) return std::move(record_);
        record_.key = root->key;
        if (record_.key != kRootKey) Problem(0, "Root block key is \"" + root->key + "\", not \"VS_VERSION_INFO\"");
        // A wrong key was merely noted, but without the key's terminating zero there is no known
        // place for a value or children.
        if (!root->key_terminated) return std::move(record_);
        const uint64_t children = Fixed(*root);
        bool seen_var = false;
        bool warned_order = false;
        ForEachChild(*root, children, [&](const Block& child) {
            if (child.key == kStringFileInfoKey) {
                // Noted once per resource: a second StringFileInfo after VarFileInfo adds no
                // further problem.
                if (seen_var && !warned_order) {
                    Problem(child.start, "VarFileInfo precedes StringFileInfo; both are read");
                    warned_order = true;
                }
                ForEachChild(child, Align4(child.after_key), [&](const Block& table) { StringTable(table); });
            } else if (child.key == kVarFileInfoKey) {
                seen_var = true;
                ForEachChild(child, Align4(child.after_key), [&](const Block& var) { Var(var); });
            } else {
                Problem(child.start, "Block of unknown key \"" + child.key + "\" skipped");
            }
        });
        return std::move(record_);
    }

private:
    // No bounds check: the caller must have made sure that offset + 1 lies inside bytes_. The
    // casts keep a byte from 0x80 up from being sign-extended over the other half.
    uint16_t U16(uint64_t offset) const {
        return static_cast<uint16_t>(static_cast<uint8_t>(bytes_[offset]) |
                                     static_cast<uint8_t>(bytes_[offset + 1]) << 8);
    }
    uint32_t U32(uint64_t offset) const { return uint32_t{U16(offset)} | uint32_t{U16(offset + 2)} << 16; }

    void Problem(uint64_t offset, std::string reason) { record_.problems.push_back({offset, std::move(reason)}); }

    // A block header whose length fits between `start` and `parent_end`.
    bool Plausible(uint64_t start, uint64_t parent_end) const {
        if (start + kBlockHeaderSize > parent_end) return false;
        const uint16_t length = U16(start);
        return length >= kBlockHeaderSize && start + length <= parent_end && U16(start + 4) <= kTextValue;
    }

    // Expects `start` not past `parent_end`, or the unsigned difference would wrap. Nothing is
    // returned when the header cannot be used; an overlong block is cut and still returned.
    std::optional<Block> ReadBlock(uint64_t start, uint64_t parent_end) {
        if (parent_end - start < kBlockHeaderSize) {
            Problem(start, "Block header (6 bytes) runs past the end of its parent (" +
                               std::to_string(parent_end - start) + " bytes left)");
            return std::nullopt;
        }
        Block block;
        block.start = start;
        const uint16_t length = U16(start);
        block.value_length = U16(start + 2);
        block.type = U16(start + 4);
        // A length of 0 would leave ForEachChild at the same offset for ever, so the walk of this
        // parent has to stop.
        if (length < kBlockHeaderSize) {
            Problem(start, "Block length " + std::to_string(length) +
                               " is shorter than its 6-byte header; the rest of its parent is skipped");
            return std::nullopt;
        }
        block.end = start + length;
        if (block.end > parent_end) {
            Problem(start, "Block length " + std::to_string(length) + " runs past the end of its parent (" +
                               std::to_string(parent_end - start) + " bytes left); read up to the parent's end");
            block.end = parent_end;
        }
        // The key follows the header directly: the 15 characters of VS_VERSION_INFO give 6 + 30 +
        // 2 = 38 as after_key, which Align4 rounds up to 40 for what comes next.
        uint64_t at = start + kBlockHeaderSize;
        std::string units;
        while (at + 2 <= block.end) {
            const uint16_t unit = U16(at);
            at += 2;
            if (unit == 0) {
                block.key_terminated = true;
                break;
            }
            units.append(bytes_.substr(at - 2, 2));
        }
        block.key = Utf16Text(units);
        block.after_key = at;
        if (!block.key_terminated) Problem(start, "Block key \"" + block.key + "\" has no terminating zero");
        return block;
    }

    // Calls `visit` for each child block from `first` to the end of `parent`.
    template <typename Visit>
    void ForEachChild(const Block& parent, uint64_t first, Visit&& visit) {
        uint64_t at = first;
        uint64_t unaligned = first;  // where the child would start without padding
        while (at < parent.end) {
            // The aligned place is preferred; the unpadded one is taken when its header alone is
            // plausible. After a child that ends at 62, offset 64 is tried first, then 62. For the
            // first child both places are the same, so nothing is retried.
            if (!Plausible(at, parent.end) && unaligned != at && Plausible(unaligned, parent.end)) {
                Problem(unaligned, "Block lacks the padding to a 4-byte boundary; read where it starts");
                at = unaligned;
            }
            // Leftover zero bytes count as padding and pass silently; other bytes are reported.
            if (parent.end - at < kBlockHeaderSize) {
                if (bytes_.substr(at, parent.end - at).find_first_not_of('\0') != std::string_view::npos)
                    Problem(at, std::to_string(parent.end - at) + " bytes after the last child are not a block");
                return;
            }
            const std::optional<Block> child = ReadBlock(at, parent.end);
            if (!child) return;
            // A child without a terminated key is not visited, but its siblings still are.
            if (child->key_terminated) visit(*child);
            unaligned = child->end;
            at = Align4(child->end);
        }
    }

    // The fixed file information; returns where the children start.
    uint64_t Fixed(const Block& root) {
        if (root.value_length == 0) return Align4(root.after_key);
        uint64_t at = Align4(root.after_key);
        // With after_key at 38 the structure belongs at 40; it is read at 38 when the signature is
        // missing at 40 and found at 38.
        if (at != root.after_key && !SignatureAt(at, root.end) && SignatureAt(root.after_key, root.end)) {
            Problem(root.after_key, "Fixed file information lacks the padding to a 4-byte boundary; read where it "
                                    "starts");
            at = root.after_key;
        }
        // When the structure does not fit, record_.fixed stays empty and the declared value is
        // stepped over to reach the children. The inner min keeps the subtraction from wrapping,
        // as the aligned start can lie past the root's end.
        if (root.value_length < kFixedFileInfoSize || at + kFixedFileInfoSize > root.end) {
            Problem(at, "Fixed file information needs 52 bytes, the block holds " +
                            std::to_string(std::min<uint64_t>(root.value_length, root.end - std::min(at, root.end))));
            return Align4(std::min(at + root.value_length, root.end));
        }
        FixedFileInfo fixed;
        fixed.offset = at;
        // Listed in the order they lie in the resource, since field i takes the four bytes at 4 *
        // i: thirteen fields make 52 bytes.
        uint32_t* fields[] = {&fixed.signature,       &fixed.struc_version,      &fixed.file_version_ms,
                              &fixed.file_version_ls, &fixed.product_version_ms, &fixed.product_version_ls,
                              &fixed.file_flags_mask, &fixed.file_flags,         &fixed.file_os,
                              &fixed.file_type,       &fixed.file_subtype,       &fixed.file_date_ms,
                              &fixed.file_date_ls};
        for (size_t i = 0; i < std::size(fields); ++i) *fields[i] = U32(at + 4 * i);
        if (fixed.signature != kFixedFileInfoSignature)
            Problem(at, "Fixed file information signature is " + FormatHex8(fixed.signature) + ", not 0xfeef04bd");
        record_.fixed = fixed;
        // Uses the declared length, not 52, so that a longer value is skipped whole.
        return Align4(at + root.value_length);
    }

    bool SignatureAt(uint64_t at, uint64_t end) const { return at + 4 <= end && U32(at) == kFixedFileInfoSignature; }

    void StringTable(const Block& block) {
        VersionStringTable table;
        table.offset = block.start;
        table.key = block.key;
        // The key 040904B0 splits into language 0x0409 and code page 0x04B0. The digits are
        // checked first because std::stoul throws on text without a number and accepts leading
        // blanks and signs.
        if (block.key.size() == kStringTableKeyDigits &&
            block.key.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
            table.language = static_cast<uint16_t>(std::stoul(block.key.substr(0, 4), nullptr, 16));
            table.code_page = static_cast<uint16_t>(std::stoul(block.key.substr(4), nullptr, 16));
        } else {
            Problem(block.start, "String table key \"" + block.key + "\" is not 8 hexadecimal digits");
        }
        // Added before the children are walked, because String appends to the last table.
        record_.tables.push_back(std::move(table));
        ForEachChild(block, Align4(block.after_key), [&](const Block& string) { String(string); });
    }

    void String(const Block& block) {
        VersionString string;
        string.offset = block.start;
        string.key = block.key;
        const uint64_t start = std::min(Align4(block.after_key), block.end);
        const uint64_t room = block.end - start;
        if (block.value_length == 0 || room == 0) {
            Problem(block.start, "String \"" + block.key + "\" has no value");
        } else {
            uint64_t length = uint64_t{block.value_length} * 2;
            if (length > room) {
                // A text of 4 characters in 8 bytes may declare a length of 8: doubled, 16 exceeds
                // the room of 8, while 8 itself fits, so it is taken as bytes.
                if (block.type == kTextValue && block.value_length <= room) {
                    Problem(block.start, "Value length of \"" + block.key +
                                             "\" counts bytes, not characters; read as bytes");
                    length = block.value_length;
                } else {
                    Problem(block.start, "Value of \"" + block.key + "\" runs past the end of its block; read up "
                                                                    "to the block's end");
                    length = room;
                }
            }
            std::string_view value = bytes_.substr(start, length & ~uint64_t{1});
            // Steps by whole characters, so that a zero high byte followed by a zero low byte of
            // the next character does not end the text.
            for (size_t i = 0; i + 1 < value.size(); i += 2)
                if (value[i] == 0 && value[i + 1] == 0) {
                    value = value.substr(0, i);
                    break;
                }
            string.value = Utf16Text(value);
        }
        record_.tables.back().strings.push_back(std::move(string));
    }

    void Var(const Block& block) {
        if (block.key != kTranslationKey) {
            Problem(block.start, "Var block of unknown key \"" + block.key + "\" skipped");
            return;
        }
        const uint64_t start = std::min(Align4(block.after_key), block.end);
        // Counted in bytes, unlike the value length of a string, so it is not doubled.
        uint64_t length = block.value_length;
        if (start + length > block.end) {
            Problem(block.start, "Translation value runs past the end of its block; read up to the block's end");
            length = block.end - start;
        }
        // Four bytes make a pair: 09 04 B0 04 gives language 0x0409 and code page 0x04B0. A
        // remainder shorter than four bytes is ignored.
        for (uint64_t at = start; at + 4 <= start + length; at += 4)
            record_.translations.push_back({U16(at), U16(at + 2)});
    }

    std::string_view bytes_;
    VersionInfoRecord record_;
};

}  // namespace

VersionInfoRecord WalkVersionInfo(std::string_view bytes) { return VersionWalk(bytes).Run(); }

}  // namespace tarnwick
