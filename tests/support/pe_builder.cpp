/*
 * Assembles PE images in memory from editable header structs, a section list and a queue of byte
 * patches, and writes test data to files in a per-process temporary directory. Nothing is laid out
 * until Build(), which copies the headers, then the section table, then the patches in the order
 * they were queued, so a later patch wins over an earlier one. Writes by RVA are turned into file
 * offsets at once through the sections added so far, so a section must be added before bytes are
 * put into it. Build() changes nothing in the builder, so a test can build, edit and build again.
 */
#include "support/pe_builder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace tarnwick::test {

// The defaults describe an x64 console image. With the NT headers at 0x80 and a 240-byte optional
// header, the section table starts at 0x80 + 24 + 240 = 0x188, so SizeOfHeaders 0x400 has room for
// 15 section headers of 40 bytes.
PeBuilder::PeBuilder() {
    dos.e_magic = kDosMagic;
    dos.e_cblp = 0x90;
    dos.e_cp = 3;
    dos.e_cparhdr = 4;
    dos.e_maxalloc = 0xFFFF;
    dos.e_sp = 0xB8;
    dos.e_lfarlc = 0x40;
    dos.e_lfanew = 0x80;

    file.Machine = 0x8664;
    file.TimeDateStamp = 0x5F000000;
    file.SizeOfOptionalHeader = sizeof(OptionalHeader64);
    file.Characteristics = 0x0022;  // executable, large address aware

    optional.Magic = kPe32PlusMagic;
    optional.MajorLinkerVersion = 14;
    optional.MinorLinkerVersion = 30;
    optional.AddressOfEntryPoint = 0x1000;
    optional.BaseOfCode = 0x1000;
    optional.ImageBase = 0x140000000ull;
    optional.SectionAlignment = 0x1000;
    optional.FileAlignment = 0x200;
    optional.MajorOperatingSystemVersion = 6;
    optional.MajorSubsystemVersion = 6;
    optional.SizeOfImage = 0x1000;
    optional.SizeOfHeaders = 0x400;
    optional.Subsystem = 3;
    optional.DllCharacteristics = 0x8160;
    optional.SizeOfStackReserve = 0x100000;
    optional.SizeOfStackCommit = 0x1000;
    optional.SizeOfHeapReserve = 0x100000;
    optional.SizeOfHeapCommit = 0x1000;
    optional.NumberOfRvaAndSizes = 16;
}

// Neither order nor overlap of sections is checked, so a test can describe a broken layout on
// purpose. A name over 8 bytes is cut; a shorter one is padded with zeros from the cleared struct.
PeBuilder& PeBuilder::AddSection(const std::string& name, uint32_t virtual_address, uint32_t virtual_size,
                                 uint32_t raw_pointer, uint32_t raw_size, uint32_t characteristics) {
    SectionHeader s{};
    std::memcpy(s.Name, name.data(), std::min<size_t>(name.size(), sizeof s.Name));
    s.VirtualSize = virtual_size;
    s.VirtualAddress = virtual_address;
    s.SizeOfRawData = raw_size;
    s.PointerToRawData = raw_pointer;
    s.Characteristics = characteristics;
    sections.push_back(s);
    // The sum is 64-bit so that a section near 4 GiB does not wrap. SizeOfImage only grows: a
    // section at 0x1000 of size 0x200 ends at 0x1200 and raises it to 0x2000. An end that does not
    // fit 32 bits leaves it as it was.
    const uint64_t end = uint64_t{virtual_address} + virtual_size;
    const uint64_t aligned = (end + 0xFFF) & ~uint64_t{0xFFF};
    if (aligned > optional.SizeOfImage && aligned <= 0xFFFFFFFFu) optional.SizeOfImage = static_cast<uint32_t>(aligned);
    return *this;
}

// `index` is not checked and must stay within the 16 directory slots.
PeBuilder& PeBuilder::SetDirectory(unsigned index, uint32_t rva, uint32_t size) {
    optional.DataDirectory[index] = {rva, size};
    return *this;
}

// Overwrites just the fields that differ from the x64 defaults, so call it before editing any of
// them. `optional` stays in its 64-bit form and is narrowed in Build().
PeBuilder& PeBuilder::MakePe32() {
    pe32 = true;
    file.Machine = 0x014C;
    file.SizeOfOptionalHeader = sizeof(OptionalHeader32);
    file.Characteristics = 0x0102;  // executable, 32-bit machine
    optional.Magic = kPe32Magic;
    optional.ImageBase = 0x400000;
    optional.DllCharacteristics = 0x8140;
    base_of_data = 0x2000;
    return *this;
}

namespace {

// PE32 has a BaseOfData field that PE32+ lacks, and holds the image base and the four stack and
// heap sizes in 32 bits. Larger values lose their upper half: 0x140000000 becomes 0x40000000.
OptionalHeader32 Narrow(const OptionalHeader64& o, uint32_t base_of_data) {
    OptionalHeader32 n{};
    n.Magic = o.Magic;
    n.MajorLinkerVersion = o.MajorLinkerVersion;
    n.MinorLinkerVersion = o.MinorLinkerVersion;
    n.SizeOfCode = o.SizeOfCode;
    n.SizeOfInitializedData = o.SizeOfInitializedData;
    n.SizeOfUninitializedData = o.SizeOfUninitializedData;
    n.AddressOfEntryPoint = o.AddressOfEntryPoint;
    n.BaseOfCode = o.BaseOfCode;
    n.BaseOfData = base_of_data;
    n.ImageBase = static_cast<uint32_t>(o.ImageBase);
    n.SectionAlignment = o.SectionAlignment;
    n.FileAlignment = o.FileAlignment;
    n.MajorOperatingSystemVersion = o.MajorOperatingSystemVersion;
    n.MinorOperatingSystemVersion = o.MinorOperatingSystemVersion;
    n.MajorImageVersion = o.MajorImageVersion;
    n.MinorImageVersion = o.MinorImageVersion;
    n.MajorSubsystemVersion = o.MajorSubsystemVersion;
    n.MinorSubsystemVersion = o.MinorSubsystemVersion;
    n.Win32VersionValue = o.Win32VersionValue;
    n.SizeOfImage = o.SizeOfImage;
    n.SizeOfHeaders = o.SizeOfHeaders;
    n.CheckSum = o.CheckSum;
    n.Subsystem = o.Subsystem;
    n.DllCharacteristics = o.DllCharacteristics;
    n.SizeOfStackReserve = static_cast<uint32_t>(o.SizeOfStackReserve);
    n.SizeOfStackCommit = static_cast<uint32_t>(o.SizeOfStackCommit);
    n.SizeOfHeapReserve = static_cast<uint32_t>(o.SizeOfHeapReserve);
    n.SizeOfHeapCommit = static_cast<uint32_t>(o.SizeOfHeapCommit);
    n.LoaderFlags = o.LoaderFlags;
    n.NumberOfRvaAndSizes = o.NumberOfRvaAndSizes;
    // The directory slots have the same layout in both formats, so they are copied as one block.
    std::memcpy(n.DataDirectory, o.DataDirectory, sizeof n.DataDirectory);
    return n;
}

}  // namespace

// Lowest byte first: 0x1234 with width 2 gives 34 12. `width` may be at most 8, since shifting a
// 64-bit value by 64 or more is undefined.
Bytes LittleEndian(uint64_t value, unsigned width) {
    Bytes bytes(width);
    for (unsigned i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    return bytes;
}

// Only queues the bytes. The offset may lie past the end of the laid-out file, because Build()
// makes the file large enough for every patch.
PeBuilder& PeBuilder::Patch(uint64_t offset, const Bytes& bytes) {
    patches_.push_back({offset, bytes});
    return *this;
}
PeBuilder& PeBuilder::PatchU16(uint64_t offset, uint16_t value) { return Patch(offset, LittleEndian(value, 2)); }
PeBuilder& PeBuilder::PatchU32(uint64_t offset, uint32_t value) { return Patch(offset, LittleEndian(value, 4)); }
PeBuilder& PeBuilder::PatchU64(uint64_t offset, uint64_t value) { return Patch(offset, LittleEndian(value, 8)); }
PeBuilder& PeBuilder::PatchString(uint64_t offset, const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return Patch(offset, bytes);
}

// The first match in the order of adding wins. The range is the raw size, not the virtual size, so
// a zero-filled tail has no offset, nor do the headers. With a section at 0x1000 and raw pointer
// 0x400, RVA 0x1010 gives 0x410.
uint64_t PeBuilder::FileOffsetOf(uint32_t rva) const {
    for (const SectionHeader& s : sections) {
        const uint32_t end = s.VirtualAddress + s.SizeOfRawData;
        if (s.VirtualAddress <= rva && rva < end) return uint64_t{rva} - s.VirtualAddress + s.PointerToRawData;
    }
    return UINT64_MAX;
}

// The offset is fixed here, so moving a section afterwards does not move bytes already queued. The
// check is non-fatal: the test is marked failed but runs on without these bytes.
PeBuilder& PeBuilder::PutAtRva(uint32_t rva, const Bytes& bytes) {
    const uint64_t offset = FileOffsetOf(rva);
    EXPECT_NE(offset, UINT64_MAX) << "no section holds RVA " << rva;
    if (offset != UINT64_MAX) Patch(offset, bytes);
    return *this;
}
PeBuilder& PeBuilder::PutU16AtRva(uint32_t rva, uint16_t value) { return PutAtRva(rva, LittleEndian(value, 2)); }
PeBuilder& PeBuilder::PutU32AtRva(uint32_t rva, uint32_t value) { return PutAtRva(rva, LittleEndian(value, 4)); }
PeBuilder& PeBuilder::PutU64AtRva(uint32_t rva, uint64_t value) { return PutAtRva(rva, LittleEndian(value, 8)); }
PeBuilder& PeBuilder::PutStringAtRva(uint32_t rva, const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    bytes.push_back(0);
    return PutAtRva(rva, bytes);
}

Bytes PeBuilder::Build() const {
    FileHeader fh = file;
    if (!keep_counts) fh.NumberOfSections = static_cast<uint16_t>(sections.size());
    const uint64_t nt = NtOffset();
    // The table's place follows the SizeOfOptionalHeader field as the test set it, not the size of
    // the struct that is written.
    const uint64_t table = nt + 24 + fh.SizeOfOptionalHeader;
    // Room is kept for the larger 64-bit optional header even in a PE32 file.
    uint64_t size = std::max<uint64_t>(nt + 24 + sizeof(OptionalHeader64), table + sections.size() * sizeof(SectionHeader));
    size = std::max<uint64_t>(size, optional.SizeOfHeaders);
    // A section with no raw size or no raw pointer takes no space in the file.
    for (const SectionHeader& s : sections)
        if (s.SizeOfRawData && s.PointerToRawData) size = std::max<uint64_t>(size, uint64_t{s.PointerToRawData} + s.SizeOfRawData);
    for (const PatchEntry& p : patches_) size = std::max<uint64_t>(size, p.offset + p.bytes.size());

    Bytes out(size, 0);
    auto put = [&out](uint64_t offset, const void* data, size_t length) {
        if (length == 0) return;  // an empty patch: nothing to copy (and `data` may be null)
        if (offset + length > out.size()) out.resize(offset + length);
        std::memcpy(out.data() + offset, data, length);
    };
    put(0, &dos, sizeof dos);
    const uint32_t signature = kNtSignature;
    put(nt, &signature, 4);
    put(nt + 4, &fh, sizeof fh);
    if (pe32) {
        const OptionalHeader32 narrow = Narrow(optional, base_of_data);
        put(nt + 24, &narrow, sizeof narrow);
    } else {
        put(nt + 24, &optional, sizeof optional);
    }
    // Written after the optional header, so if SizeOfOptionalHeader is smaller than the struct,
    // the table replaces the struct's tail.
    for (size_t i = 0; i < sections.size(); ++i) put(table + i * sizeof(SectionHeader), &sections[i], sizeof(SectionHeader));
    for (const PatchEntry& p : patches_) put(p.offset, p.bytes.data(), p.bytes.size());
    // Applied last, so a cut can drop sections and patches, and 0 gives an empty file.
    if (file_size >= 0) out.resize(static_cast<size_t>(file_size));
    return out;
}

// The static initializer runs once, on first use, and later calls return the same directory.
const std::string& TempDir() {
    static const std::string dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (!made) std::abort();
        std::string path = made;
        // Static because the exit handler captures nothing. It is constructed before the handler
        // is registered, so it is still alive when the handler runs.
        static std::string to_remove = path;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(to_remove, ec);
        });
        return path;
    }();
    return dir;
}

// Unnamed files are numbered from an atomic counter, so threads do not get the same name. A given
// name that was used before replaces the earlier file.
std::string WriteTempFile(const Bytes& bytes, const std::string& name) {
    static std::atomic<unsigned> counter{0};
    const std::string file_name = name.empty() ? "file" + std::to_string(counter++) + ".bin" : name;
    const std::string path = TempDir() + "/" + file_name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string WriteTempText(const std::string& text, const std::string& name) {
    return WriteTempFile(Bytes(text.begin(), text.end()), name);
}

}  // namespace tarnwick::test
