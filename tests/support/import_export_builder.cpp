/*
 * Both placers follow one scheme: build a whole table block in memory, then hand it to the
 * PeBuilder with a single PutAtRva and set the matching data directory. The block hands out RVAs
 * as it grows, so a table is reserved as zeros first and filled in once the strings it points at
 * have been placed. Those RVAs are also recorded in the returned layout, which lets a test find
 * and overwrite single pieces afterwards.
 */
#include "support/import_export_builder.h"

namespace tarnwick::test {
namespace {

// A block of bytes laid out from a base RVA.
class Block {
public:
    explicit Block(uint32_t base) : base_(base) {}
    uint32_t here() const { return base_ + static_cast<uint32_t>(bytes_.size()); }
    // Returns the RVA of the first new byte. Growing the buffer may move it, but callers hold RVAs
    // rather than pointers, so earlier results stay valid.
    uint32_t Reserve(size_t length) {
        const uint32_t at = here();
        bytes_.resize(bytes_.size() + length, 0);
        return at;
    }
    // Pads the block's length, not its RVA, so the result is aligned in the image only when the
    // base RVA is a multiple of `to` as well.
    void Align(size_t to) {
        while (bytes_.size() % to) bytes_.push_back(0);
    }
    // Stores the low `width` bytes of `value`, least significant first, as PE fields are laid out.
    // The range must already lie inside the block: Put neither grows it nor checks bounds.
    void Put(uint32_t at, uint64_t value, unsigned width) {
        for (unsigned i = 0; i < width; ++i) bytes_[at - base_ + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    uint32_t AddText(const std::string& text) {
        const uint32_t at = here();
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        bytes_.push_back(0);
        return at;
    }
    const Bytes& bytes() const { return bytes_; }

private:
    uint32_t base_;
    Bytes bytes_;
};

}  // namespace

ImportLayout PlaceImports(PeBuilder& pe, uint32_t rva, const std::vector<ImportModule>& modules) {
    Block block(rva);
    // Thunks are 4 bytes (ordinal flag bit 31) in a PE32 file, 8 (bit 63) in a PE32+ file.
    const unsigned width = pe.pe32 ? 4 : 8;
    // The top bit of a thunk: with width 4 this is 1 << 31, so ordinal 40000 (0x9C40) becomes
    // 0x80009C40.
    const uint64_t ordinal_flag = uint64_t{1} << (8 * width - 1);
    ImportLayout layout;
    layout.directory = rva;
    // One descriptor of 20 bytes per module plus an empty one that ends the table; two modules
    // give 60 bytes.
    layout.size = static_cast<uint32_t>((modules.size() + 1) * 20);
    block.Reserve(layout.size);
    for (size_t m = 0; m < modules.size(); ++m) {
        const ImportModule& module = modules[m];
        ImportLayout::Module placed;
        placed.descriptor = rva + static_cast<uint32_t>(m * 20);
        // Name records end at arbitrary lengths, so each module's thunk tables are realigned.
        // After a 60-byte descriptor table at 0x2000 they start at 0x2040.
        block.Align(8);
        // The extra slot stays zero and terminates the table; a module without functions gets just
        // that slot.
        const size_t table_bytes = (module.functions.size() + 1) * width;
        if (module.with_int) placed.int_rva = block.Reserve(table_bytes);
        placed.iat_rva = block.Reserve(table_bytes);
        placed.name_rva = block.AddText(module.dll);
        for (size_t f = 0; f < module.functions.size(); ++f) {
            const ImportedFunction& function = module.functions[f];
            uint64_t thunk = 0;
            if (function.ordinal) {
                thunk = ordinal_flag | *function.ordinal;
                // Keeps hint_name parallel to the function list, so index f means the same import
                // in both.
                placed.hint_name.push_back(0);
            } else {
                // Hint/name records have to start on an even address. The two hint bytes and the
                // text are added back to back, since the name must directly follow the hint.
                block.Align(2);
                const uint32_t record = block.Reserve(2);
                block.Put(record, function.hint, 2);
                block.AddText(function.name);
                placed.hint_name.push_back(record);
                thunk = record;
            }
            if (module.with_int) block.Put(placed.int_rva + static_cast<uint32_t>(f * width), thunk, width);
            block.Put(placed.iat_rva + static_cast<uint32_t>(f * width), thunk, width);
        }
        // Without an INT this writes the default 0, which tells a reader to take the imports from
        // the IAT.
        block.Put(placed.descriptor + 0, placed.int_rva, 4);
        block.Put(placed.descriptor + 4, module.time_date_stamp, 4);
        block.Put(placed.descriptor + 8, module.forwarder_chain, 4);
        block.Put(placed.descriptor + 12, placed.name_rva, 4);
        block.Put(placed.descriptor + 16, placed.iat_rva, 4);
        layout.modules.push_back(placed);
    }
    layout.end = block.here();
    pe.PutAtRva(rva, block.bytes());
    pe.SetDirectory(kDirImport, rva, layout.size);
    return layout;
}

ExportLayout PlaceExports(PeBuilder& pe, uint32_t rva, const ExportContents& contents) {
    Block block(rva);
    ExportLayout layout;
    layout.directory = block.Reserve(40);
    // The three tables follow the directory without gaps. At 0x3000 with two functions and one
    // name they start at 0x3028, 0x3030 and 0x3034, and the module name at 0x3036.
    layout.functions = block.Reserve(contents.functions.size() * 4);
    layout.names = block.Reserve(contents.names.size() * 4);
    layout.ordinals = block.Reserve(contents.names.size() * 2);
    layout.module_name = block.AddText(contents.module_name);
    for (size_t j = 0; j < contents.names.size(); ++j) {
        const uint32_t name = block.AddText(contents.names[j].first);
        layout.name_rvas.push_back(name);
        block.Put(layout.names + static_cast<uint32_t>(j * 4), name, 4);
        // The ordinal table holds the slot index without the ordinal base added.
        block.Put(layout.ordinals + static_cast<uint32_t>(j * 2), contents.names[j].second, 2);
    }
    // A copy, because forwarder slots are replaced below while the caller's contents stay as
    // given.
    std::vector<uint32_t> functions = contents.functions;
    for (const auto& [slot, text] : contents.forwarders) {
        const uint32_t at = block.AddText(text);
        layout.forwarder_rvas.push_back(at);
        // A slot past the end of the table changes no entry, yet its text is still placed and
        // reported in forwarder_rvas.
        if (slot < functions.size()) functions[slot] = at;
    }
    for (size_t i = 0; i < functions.size(); ++i) block.Put(layout.functions + static_cast<uint32_t>(i * 4), functions[i], 4);

    const uint32_t d = layout.directory;
    block.Put(d + 0, contents.characteristics, 4);
    block.Put(d + 4, contents.time_date_stamp, 4);
    block.Put(d + 8, contents.major_version, 2);
    block.Put(d + 10, contents.minor_version, 2);
    block.Put(d + 12, layout.module_name, 4);
    block.Put(d + 16, contents.base, 4);
    block.Put(d + 20, contents.functions.size(), 4);
    block.Put(d + 24, contents.names.size(), 4);
    block.Put(d + 28, layout.functions, 4);
    block.Put(d + 32, layout.names, 4);
    block.Put(d + 36, layout.ordinals, 4);
    // Taken after the last string so the range includes the forwarder texts: an address inside the
    // export directory's range is what marks an export as a forwarder.
    layout.size = block.here() - rva;
    pe.PutAtRva(rva, block.bytes());
    pe.SetDirectory(kDirExport, rva, layout.size);
    return layout;
}

}  // namespace tarnwick::test
