/*
 * Parses a PE file's headers and answers lookups on them. PeHeaders::Read checks the signatures,
 * copies the DOS, file and section headers, and has IndexSections build four extent indexes; the
 * lookups between RVAs and file offsets use positions from those indexes to pick entries of
 * sections_, so the two must stay in step. The optional header records and directory slots are
 * read through the stored reader when asked for, with PE32 records widened to the 64-bit form.
 * ReleaseFile returns the file state to empty.
 */
#include "pe/pe_file_state.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "text/numbers.h"

namespace tarnwick {

std::string OutsideFileText(const OutsideFile& failure) {
    return "Truncated PE structure: " + failure.structure() + " at file offset " + FormatHex8(failure.offset()) +
           " needs " + FormatUDec64(failure.length()) + " bytes, file size is " + FormatUDec64(failure.file_size());
}

PeHeaders PeHeaders::Read(const ByteReader& file, bool accept_pe32) {
    // The checks use Try, so a file too short for a field gets the same message as one with a
    // wrong value, not an OutsideFile error.
    if (file.Try<uint16_t>(0) != kDosMagic) throw ReportError("The file does not adhere to the DOS structure");
    const auto lfanew = file.Try<int32_t>(offsetof(DosHeader, e_lfanew));
    if (!lfanew || *lfanew < 0 || file.Try<uint32_t>(static_cast<uint64_t>(*lfanew)) != kNtSignature)
        throw ReportError("The file does not belong to PE structure");
    const uint64_t nt = static_cast<uint64_t>(*lfanew);
    const auto magic = file.Try<uint16_t>(nt + kOptionalHeaderOffset);
    // A PE32 magic counts only when the caller accepts it; otherwise the next line rejects the
    // file.
    const bool pe32 = accept_pe32 && magic == kPe32Magic;
    if (magic != kPe32PlusMagic && !pe32) throw ReportError("Unable to debug non-32-bit/32+bit PE files");

    // The optional header magic lies in the file, so everything before it does.
    PeHeaders headers;
    headers.file_ = file;
    headers.dos_ = file.Read<DosHeader>(0, "DOS header");
    headers.signature_ = kNtSignature;
    headers.file_header_ = file.Read<FileHeader>(nt + kFileHeaderOffset, "file header");
    headers.nt_offset_ = nt;
    headers.width_ = pe32 ? ImageWidth::kPe32 : ImageWidth::kPe32Plus;
    const uint64_t table = headers.SectionTableOffset();
    const uint16_t count = headers.file_header_.NumberOfSections;
    headers.sections_.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        const auto section = file.Try<SectionHeader>(table + i * sizeof(SectionHeader));
        if (!section) {
            // A table cut off by the end of the file is no error yet. With five sections declared
            // and three readable, those three are kept and serve the lookups, while SectionTable
            // throws.
            headers.section_table_whole_ = false;
            break;
        }
        headers.sections_.push_back(*section);
    }
    // Has to follow the loop, as the indexes cover only the sections present when they are built.
    headers.IndexSections();
    return headers;
}

void PeHeaders::IndexSections() {
    // A raw extent whose end wraps past 2^32 ends below its start and holds nothing.
    const auto wrapped_end = [](uint32_t start, uint32_t size) { return uint32_t{start + size}; };
    // Each list gets one extent per section, empty ones included, so that a position found in an
    // index is also the position in sections_. Leaving a section out of a list would shift the
    // positions behind it.
    std::vector<Extent> rvas, offsets, virtuals, larger;
    for (const SectionHeader& s : sections_) {
        rvas.push_back({s.VirtualAddress, wrapped_end(s.VirtualAddress, s.SizeOfRawData)});
        offsets.push_back({s.PointerToRawData, wrapped_end(s.PointerToRawData, s.SizeOfRawData)});
        // Summed in 64 bits, so unlike the raw extents this end does not wrap: 0xFFFFF000 + 0x2000
        // gives 0x100001000.
        virtuals.push_back({s.VirtualAddress, uint64_t{s.VirtualAddress} + s.VirtualSize});
        larger.push_back({s.VirtualAddress, uint64_t{s.VirtualAddress} + std::max(s.VirtualSize, s.SizeOfRawData)});
    }
    raw_rvas_ = ExtentIndex(rvas);
    raw_offsets_ = ExtentIndex(offsets);
    virtual_rvas_ = ExtentIndex(virtuals);
    larger_rvas_ = ExtentIndex(larger);
}

uint64_t PeHeaders::ImageBase() const { return TARNWICK_OPTIONAL_FIELD(*this, ImageBase); }

namespace {

template <typename Record>
Record ReadFixedPart(const ByteReader& file, uint64_t offset) {
    // Stops before the directory array, so a file that ends within or before its directory slots
    // still yields the other fields. The array stays zero in the result; real slots come from
    // DeclaredDirectory.
    constexpr uint64_t kFieldsSize = offsetof(Record, DataDirectory);
    const std::string_view bytes = file.Bytes(offset, kFieldsSize, "optional header");
    Record header{};
    std::memcpy(&header, bytes.data(), bytes.size());
    return header;
}

// A PE32 optional header's fields in the PE32+ record (BaseOfData has no place there).
OptionalHeader64 Widen(const OptionalHeader32& n) {
    // The values are matched by position, so their order must be the declaration order of
    // OptionalHeader64; two swapped fields of one type would still compile. The closing braces
    // leave the directory array zero.
    return OptionalHeader64{n.Magic, n.MajorLinkerVersion, n.MinorLinkerVersion, n.SizeOfCode,
                            n.SizeOfInitializedData, n.SizeOfUninitializedData, n.AddressOfEntryPoint,
                            n.BaseOfCode, n.ImageBase, n.SectionAlignment, n.FileAlignment,
                            n.MajorOperatingSystemVersion, n.MinorOperatingSystemVersion, n.MajorImageVersion,
                            n.MinorImageVersion, n.MajorSubsystemVersion, n.MinorSubsystemVersion,
                            n.Win32VersionValue, n.SizeOfImage, n.SizeOfHeaders, n.CheckSum, n.Subsystem,
                            n.DllCharacteristics, n.SizeOfStackReserve, n.SizeOfStackCommit, n.SizeOfHeapReserve,
                            n.SizeOfHeapCommit, n.LoaderFlags, n.NumberOfRvaAndSizes, {}};
}

}  // namespace

OptionalHeader64 PeHeaders::OptionalFields() const {
    if (IsPe32()) return Widen(ReadFixedPart<OptionalHeader32>(file_, OptionalOffset()));
    return ReadFixedPart<OptionalHeader64>(file_, OptionalOffset());
}

std::optional<uint32_t> PeHeaders::BaseOfData() const {
    if (!IsPe32()) return std::nullopt;
    return OptionalField<uint32_t>({offsetof(OptionalHeader32, BaseOfData), 0, sizeof(uint32_t)},
                                   "optional header BaseOfData");
}

TlsDirectory64 PeHeaders::TlsDirectoryAt(uint64_t offset) const {
    if (!IsPe32()) return file_.Read<TlsDirectory64>(offset, "TLS directory");
    // The 32-bit record has 4-byte addresses where the 64-bit one has 8, so it is read in its own
    // layout and then widened.
    const auto n = file_.Read<TlsDirectory32>(offset, "TLS directory");
    return TlsDirectory64{n.StartAddressOfRawData, n.EndAddressOfRawData, n.AddressOfIndex, n.AddressOfCallBacks,
                          n.SizeOfZeroFill, n.Characteristics};
}

uint64_t PeHeaders::DirectoryTableOffset() const {
    return OptionalOffset() + (IsPe32() ? offsetof(OptionalHeader32, DataDirectory)
                                        : offsetof(OptionalHeader64, DataDirectory));
}

// An undeclared slot and a declared slot of zeros look alike here; callers that must tell them
// apart use DeclaredDirectory.
DataDirectory PeHeaders::Directory(DirectoryIndex index) const {
    return DeclaredDirectory(index).value_or(DataDirectory{0, 0});
}

std::optional<DataDirectory> PeHeaders::DeclaredDirectory(DirectoryIndex index) const {
    constexpr uint32_t kUsualSlots = 16;
    const uint32_t count = TARNWICK_OPTIONAL_FIELD(*this, NumberOfRvaAndSizes);
    // With a count of 6, index 5 is read and index 6 gives nothing; a count above 16 is treated as
    // 16. A declared slot that lies past the end of the file throws.
    if (index >= std::min(count, kUsualSlots)) return std::nullopt;
    return file_.Read<DataDirectory>(DirectoryTableOffset() + uint64_t{index} * sizeof(DataDirectory),
                                     "data directory");
}

ByteReader::ArrayView<DataDirectory> PeHeaders::DirectoryTable(uint32_t count) const {
    return file_.Array<DataDirectory>(DirectoryTableOffset(), count, "data directory table");
}

std::span<const SectionHeader> PeHeaders::SectionTable() const {
    if (!section_table_whole_) {
        const uint16_t count = file_header_.NumberOfSections;
        file_.Array<SectionHeader>(SectionTableOffset(), count, "section table");  // throws
    }
    return sections_;
}

std::optional<uint64_t> PeHeaders::RvaToOffset(uint64_t rva) const {
    const auto at = raw_rvas_.First(rva);
    if (!at) return std::nullopt;
    const SectionHeader& s = sections_[*at];
    // For a section at RVA 0x1000 with raw data at 0x400, RVA 0x1234 gives 0x634. The extents come
    // from the headers alone, so the offset may lie past the end of the file and reads there still
    // need their bounds check.
    return rva - s.VirtualAddress + s.PointerToRawData;
}

std::optional<uint64_t> PeHeaders::OffsetToRva(uint64_t offset) const {
    const auto s = SectionAtOffset(offset);
    if (!s) return std::nullopt;
    // The reverse step: 0x634 gives 0x1234 again in that section. Where sections overlap, the
    // first match by offset may be another section than the first match by RVA, so a round trip
    // need not return the same value.
    return offset - s->PointerToRawData + s->VirtualAddress;
}

std::optional<SectionHeader> PeHeaders::SectionAtOffset(uint64_t offset) const {
    const auto at = raw_offsets_.First(offset);
    if (!at) return std::nullopt;
    return sections_[*at];
}

std::optional<SectionHeader> PeHeaders::SectionAtRva(uint64_t rva, SectionSize size) const {
    // For a section at 0x1000 with VirtualSize 0x200 and SizeOfRawData 0x400, RVA 0x1300 is found
    // only through the larger size.
    const auto at = (size == SectionSize::kVirtual ? virtual_rvas_ : larger_rvas_).First(rva);
    if (!at) return std::nullopt;
    return sections_[*at];
}

// HandleOpen calls this before each attempt and after failed header checks, HandleClose when a
// file is open. The headers go together with the image they were read from.
void ReleaseFile(PeFileState& state) {
    state.image.Reset();
    state.headers = PeHeaders();
    state.fileSize = 0;
    state.isOpened = false;
    state.filePath.clear();
}

std::string SectionName(const SectionHeader& section) {
    // A name that fills the whole field has no terminating zero, so the length is bounded by the
    // field's size.
    return std::string(section.Name, strnlen(section.Name, sizeof section.Name));
}

}  // namespace tarnwick
