// The one opened PE32 or PE32+ file: its bytes, and the view of its headers built
// once when it is opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pe/byte_reader.h"
#include "pe/extent_index.h"
#include "pe/pe_structs.h"
#include "platform/file_io.h"

namespace tarnwick {

// The width of an image: PE32 (optional header magic 0x10B, 32-bit
// addresses and thunks) or PE32+ (0x20B, 64-bit).
enum class ImageWidth { kPe32, kPe32Plus };

// Where one optional-header field lies in either layout, and its size in the
// PE32 layout (ImageBase and the stack and heap sizes are 4 bytes there).
struct OptionalFieldPlace {
    uint64_t pe32_offset;
    uint64_t pe32_plus_offset;
    uint64_t pe32_size;
};

// The headers of a PE32 or PE32+ file. Read admits a file only when its DOS magic,
// e_lfanew, NT signature and optional header magic are readable and right,
// so the DOS header, the NT signature and the file header are always whole;
// the optional header and the section table may run past the end of the file
// and are read field by field, each accessor with its own failure:
// a field outside the file throws OutsideFile("optional header", field
// offset, field size); a lookup that finds nothing gives an empty optional.
class PeHeaders {
public:
    PeHeaders() = default;

    // Throws ReportError with the text of the first check that fails:
    // "The file does not adhere to the DOS structure", "The file does not
    // belong to PE structure" or "Unable to debug non-32-bit/32+bit PE files"
    // (a magic other than 0x20B, or than 0x10B too when `accept_pe32`).
    static PeHeaders Read(const ByteReader& file, bool accept_pe32 = false);

    const ByteReader& file() const { return file_; }
    const DosHeader& Dos() const { return dos_; }
    uint32_t Signature() const { return signature_; }
    const FileHeader& File() const { return file_header_; }
    uint64_t NtOffset() const { return nt_offset_; }
    uint64_t OptionalOffset() const { return nt_offset_ + kOptionalHeaderOffset; }
    uint64_t SectionTableOffset() const { return OptionalOffset() + file_header_.SizeOfOptionalHeader; }
    bool IsPe32() const { return width_ == ImageWidth::kPe32; }
    // File offset of the first data directory slot (96 or 112 bytes into the
    // optional header).
    uint64_t DirectoryTableOffset() const;

    // Pointer-sized values (thunks, VAs in the TLS and load configuration
    // records): 4 bytes in a PE32 file, 8 in a PE32+ file.
    uint64_t PointerSize() const { return IsPe32() ? 4 : 8; }
    // The pointer-sized value at a file offset, widened; OutsideFile(what).
    uint64_t ReadPointer(uint64_t offset, const char* what) const {
        return IsPe32() ? file_.U32(offset, what) : file_.U64(offset, what);
    }
    // A thunk imports by ordinal when its top bit (31 or 63) is set; the
    // ordinal is then its low 16 bits.
    uint64_t OrdinalFlag() const { return uint64_t{1} << (PointerSize() * 8 - 1); }
    bool IsOrdinalThunk(uint64_t thunk) const { return (thunk & OrdinalFlag()) != 0; }

    // One field of the optional header, read alone at its place in the
    // file's layout, so that a field outside the file fails only the reports
    // that use it; OutsideFile(what) names it in the truncated-structure
    // text. `T` is the field's PE32+ type; a PE32 field of 4 bytes is
    // widened. TARNWICK_OPTIONAL_FIELD(headers, Field) reads a field by name
    // as "optional header <Field>".
    template <typename T>
    T OptionalField(const OptionalFieldPlace& place, const char* what) const {
        if (!IsPe32()) return file_.Read<T>(OptionalOffset() + place.pe32_plus_offset, what);
        if (place.pe32_size == sizeof(uint32_t))
            return static_cast<T>(file_.U32(OptionalOffset() + place.pe32_offset, what));
        return file_.Read<T>(OptionalOffset() + place.pe32_offset, what);
    }
    // "optional header ImageBase".
    uint64_t ImageBase() const;
    // The optional header's fields before its directory slots (the slots are
    // left zero), in the PE32+ record with a PE32 file's values widened: 112
    // or 96 bytes read as one "optional header", for the reports that show
    // them all.
    OptionalHeader64 OptionalFields() const;
    // BaseOfData, which only the PE32 layout has ("optional header BaseOfData").
    std::optional<uint32_t> BaseOfData() const;
    // The TLS directory record at a file offset, widened ("TLS directory").
    TlsDirectory64 TlsDirectoryAt(uint64_t offset) const;

    // Directory slot `index` as every report that reads a directory sees it:
    // a slot at an index at or beyond NumberOfRvaAndSizes (read as the
    // unsigned 32-bit count, capped at 16) is absent and reads as RVA 0,
    // Size 0 without touching the bytes where it would lie (they belong to
    // the section table or to nothing). Reads NumberOfRvaAndSizes ("optional
    // header NumberOfRvaAndSizes") and the one slot ("data directory").
    DataDirectory Directory(DirectoryIndex index) const;
    // The same slot, or nothing when it is absent (index at or beyond the
    // capped count), for the reports that tell an absent slot from an empty one.
    std::optional<DataDirectory> DeclaredDirectory(DirectoryIndex index) const;
    // The slots of the whole table of `count` entries; throws
    // OutsideFile("data directory table") when the table leaves the file.
    ByteReader::ArrayView<DataDirectory> DirectoryTable(uint32_t count) const;

    // The section headers that lie inside the file, in table order (the
    // table read up to its first header that leaves the file).
    std::span<const SectionHeader> Sections() const { return sections_; }
    // The whole table; throws OutsideFile("section table") when any header
    // leaves the file (an empty table never does).
    std::span<const SectionHeader> SectionTable() const;
    // Whether Sections() holds all NumberOfSections headers.
    bool SectionTableWhole() const { return section_table_whole_; }

    // File offset of an RVA: the first section (of Sections(), in table
    // order) with VirtualAddress <= rva < VirtualAddress + SizeOfRawData
    // (the sum taken modulo 2^32); nothing when no section holds it.
    std::optional<uint64_t> RvaToOffset(uint64_t rva) const;
    // RVA of a file offset: the first section with PointerToRawData <=
    // offset < PointerToRawData + SizeOfRawData (modulo 2^32); nothing when
    // no section holds it.
    std::optional<uint64_t> OffsetToRva(uint64_t offset) const;
    // That section itself (the one OffsetToRva maps through).
    std::optional<SectionHeader> SectionAtOffset(uint64_t offset) const;
    // The first section with VirtualAddress <= rva < VirtualAddress + its
    // size (VirtualSize, or the larger of VirtualSize and SizeOfRawData; the
    // sum not wrapped); nothing when none does.
    enum class SectionSize { kVirtual, kLarger };
    std::optional<SectionHeader> SectionAtRva(uint64_t rva, SectionSize size = SectionSize::kVirtual) const;
    // These lookups use indexes built at Read: O(log n) in the number of sections.

private:
    void IndexSections();

    ByteReader file_;
    DosHeader dos_{};
    uint32_t signature_ = 0;
    FileHeader file_header_{};
    uint64_t nt_offset_ = 0;
    ImageWidth width_ = ImageWidth::kPe32Plus;
    std::vector<SectionHeader> sections_;
    bool section_table_whole_ = true;
    ExtentIndex raw_rvas_;     // [VirtualAddress, + SizeOfRawData mod 2^32)
    ExtentIndex raw_offsets_;  // [PointerToRawData, + SizeOfRawData mod 2^32)
    ExtentIndex virtual_rvas_;  // [VirtualAddress, + VirtualSize)
    ExtentIndex larger_rvas_;   // [VirtualAddress, + the larger size)
};

#define TARNWICK_OPTIONAL_FIELD_AS(headers, Field, what)                                                   \
    (headers).OptionalField<decltype(::tarnwick::OptionalHeader64::Field)>(                                \
        ::tarnwick::OptionalFieldPlace{offsetof(::tarnwick::OptionalHeader32, Field),                     \
                                       offsetof(::tarnwick::OptionalHeader64, Field),                     \
                                       sizeof(::tarnwick::OptionalHeader32::Field)},                      \
        what)
#define TARNWICK_OPTIONAL_FIELD(headers, Field) TARNWICK_OPTIONAL_FIELD_AS(headers, Field, "optional header " #Field)

// The state of one session's opened file; read or changed only under the
// session table's mutex. The file's bytes are held in our own memory from a
// successful Open until Close, the next Open, the session's idle timeout or
// shutdown.
struct PeFileState {
    platform::FileImage image;  // the whole file (stands for handle, mapping and view)
    PeHeaders headers;          // valid while a file is open
    uint64_t fileSize = 0;      // low 32 bits of the size on disk
    bool isOpened = false;
    std::string filePath;       // exactly as the client sent it

    ByteReader reader() const { return isOpened ? headers.file() : ByteReader(); }
};

// How Open reads a file: from the command line (--max-file-size, --verbose,
// --pe32), handed to each request with its context.
struct OpenSettings {
    uint64_t maxFileBytes = 0;  // larger files fail with "Failed to open the file"; 0: no limit
    bool progress = false;      // a console line per 256 MiB read
    bool acceptPe32 = false;    // --pe32: PE32 files open too
};

// Releases the opened file (if any) and empties the state.
void ReleaseFile(PeFileState& state);

// The section name as text: up to 8 bytes, cut at the first zero byte.
std::string SectionName(const SectionHeader& section);

}  // namespace tarnwick
