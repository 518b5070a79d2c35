#include "triage/anomaly_scan.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "text/numbers.h"
#include "pe/import_walk.h"
#include "pe/load_config_walk.h"
#include "pe/pe_constants.h"
#include "triage/certificate_walk.h"
#include "triage/triage_common.h"

namespace tarnwick {
namespace {

// Where the thresholds come from:
// - entropy above 7.2 bits per byte: compressed or encrypted data lies close
//   to 8, machine code and ordinary data well below 7; 7.2 is the usual cut
//   between them in packer studies (Lyda and Hamrock, "Using Entropy Analysis
//   to Find Encrypted and Packed Malware", IEEE S&P 2007: packed files average
//   about 6.8 over the whole file, encrypted ones 7.2 and more).
// - fewer than 10 imported functions in an executable: the C run time of any
//   ordinary tool chain alone imports dozens; packers import a handful
//   (LoadLibrary, GetProcAddress, VirtualAlloc, ...) and resolve the rest at
//   run time.
// - EFI images (subsystems 10 to 13) import nothing by design: firmware
//   hands them its services through the system table (the UEFI standard,
//   "EFI Image Entry Point"), so few_imports does not apply to them.
// - the checksum: Windows checks it only when it loads drivers, boot-time
//   images and DLLs loaded into critical system processes (Microsoft's PE
//   format document, "Optional Header Windows-Specific Fields"); a stale one
//   in an ordinary DLL or executable is worth a note, not a warning.
// - compressed formats: the magic numbers their own format documents fix at
//   the start of a stream (RFC 8878 zstd, RFC 1950 zlib, RFC 1952 gzip, the
//   xz and 7z file formats, Microsoft's cabinet format, PKWARE's APPNOTE for
//   zip, the LZ4 frame format, bzip2's "BZh" header); a section that starts
//   with one holds compressed data, and when it is not executable and the
//   code's entropy is normal, its high entropy is explained.
// - SizeOfImage: the loader maps SectionAlignment-sized pages up to the end
//   of the last section; linkers write that end rounded up to SectionAlignment.
// - SizeOfHeaders: the headers must hold the section table and must end
//   before the first section's raw data.
constexpr double kHighEntropy = 7.2;
constexpr uint64_t kFewImports = 10;

constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;

// The compressed formats a section's raw data may start with, by magic number.
struct CompressedFormat {
    std::string_view magic;
    const char* name;
};
using namespace std::string_view_literals;
constexpr CompressedFormat kCompressedFormats[] = {
    {"\x28\xB5\x2F\xFD"sv, "a zstd frame"},
    {"\x1F\x8B\x08"sv, "a gzip stream"},
    {"\xFD" "7zXZ\x00"sv, "an xz stream"},
    {"7z\xBC\xAF\x27\x1C"sv, "a 7z archive"},
    {"MSCF\x00\x00\x00\x00"sv, "a cabinet (MSCF) archive"},
    {"PK\x03\x04"sv, "a zip archive"},
    {"\x04\x22\x4D\x18"sv, "an LZ4 frame"},
    {"BZh"sv, "a bzip2 stream"},
};
constexpr uint8_t kZlibDeflate = 0x08;  // CMF's low nibble: method 8, deflate
constexpr unsigned kZlibHeaderCheck = 31;  // CMF * 256 + FLG is a multiple of 31
constexpr uint8_t kZlibPresetDictionary = 0x20;  // FLG's FDICT bit

// The compressed format `bytes` start with, if any.
const char* CompressedFormatAt(std::string_view bytes) {
    for (const CompressedFormat& format : kCompressedFormats)
        if (bytes.starts_with(format.magic)) return format.name;
    if (bytes.size() >= 2) {
        const auto cmf = static_cast<uint8_t>(bytes[0]);
        const auto flg = static_cast<uint8_t>(bytes[1]);
        if ((cmf & 0x0F) == kZlibDeflate && (cmf >> 4) <= 7 && (cmf * 256u + flg) % kZlibHeaderCheck == 0 &&
            !(flg & kZlibPresetDictionary))
            return "a zlib stream";
    }
    return nullptr;
}

// Native-subsystem images and drivers: those whose checksum Windows checks.
bool ChecksumChecked(const FileHeader& header, const OptionalHeader64& optional) {
    return optional.Subsystem == kSubsystemNative || (header.Characteristics & kFileSystem) ||
           (optional.DllCharacteristics & kDllWdmDriver);
}

bool IsEfi(uint16_t subsystem) { return subsystem >= kSubsystemEfiApplication && subsystem <= kSubsystemEfiRom; }

constexpr AnomalyText kTexts[] = {
    {Anomaly::kEntryPointOutsideSections, "entry_point_outside_sections", "high",
     "The entry point lies outside every section"},
    {Anomaly::kEntryPointInWritableSection, "entry_point_in_writable_section", "high",
     "The entry point lies in a writable section (code that rewrites itself, typical of packers)"},
    {Anomaly::kEntryPointInLastSection, "entry_point_in_last_section", "warning",
     "The entry point lies in the last section (typical of packers and file infectors)"},
    {Anomaly::kWritableExecutableSection, "writable_executable_section", "warning",
     "A section is both writable and executable"},
    {Anomaly::kHighEntropySection, "high_entropy_section", "warning",
     "A section's raw data has an entropy above 7.2 bits per byte (compressed or encrypted content)"},
    {Anomaly::kExecutableSectionWithoutRawData, "executable_section_without_raw_data", "warning",
     "An executable section has no raw data but a virtual size (filled at run time, typical of packers)"},
    {Anomaly::kChecksumMismatch, "checksum_mismatch", "warning",
     "The stored checksum is not 0 and differs from the computed one (the file was changed after linking)"},
    {Anomaly::kTlsCallbacks, "tls_callbacks", "info", "TLS callbacks run before the entry point"},
    {Anomaly::kOverlay, "overlay", "info",
     "Data follows the end of the image (an overlay other than the certificate table)"},
    {Anomaly::kTimeStampZero, "time_stamp_zero", "info", "The file header's time stamp is 0"},
    {Anomaly::kTimeStampInFuture, "time_stamp_in_future", "warning",
     "The file header's time stamp lies in the future"},
    {Anomaly::kCertificateDigestMismatch, "certificate_digest_mismatch", "high",
     "A signature's digest does not match the digest computed over the file (changed after signing)"},
    {Anomaly::kFewImports, "few_imports", "warning",
     "The executable imports fewer than 10 functions (typical of packed files)"},
    {Anomaly::kSizeOfImageInconsistent, "size_of_image_inconsistent", "warning",
     "SizeOfImage differs from the end of the last section rounded up to SectionAlignment"},
    {Anomaly::kSizeOfHeadersInconsistent, "size_of_headers_inconsistent", "warning",
     "SizeOfHeaders does not cover the section table or reaches into the first section's raw data"},
    {Anomaly::kImportTableOutsideSections, "import_table_outside_sections", "warning",
     "The import table lies outside every section"},
    {Anomaly::kExportTableOutsideSections, "export_table_outside_sections", "warning",
     "The export table lies outside every section"},
    {Anomaly::kMachineWidthMismatch, "machine_width_mismatch", "warning",
     "The file header's Machine does not fit the optional header's width (a 32-bit machine in a PE32+ file or a "
     "64-bit one in a PE32 file)"},
    {Anomaly::kPe32WithoutMitigations, "pe32_without_mitigations", "warning",
     "A PE32 file lacks SafeSEH, /GS or NX (DEP) compatibility"},
};

constexpr bool TableInEnumOrder() {
    for (size_t i = 0; i < std::size(kTexts); ++i)
        if (static_cast<size_t>(kTexts[i].anomaly) != i) return false;
    return std::size(kTexts) == static_cast<size_t>(Anomaly::kPe32WithoutMitigations) + 1;
}
static_assert(TableInEnumOrder(), "TextOf indexes the table by the enumerator's value");

uint64_t VirtualExtent(const SectionHeader& s) { return s.VirtualSize > s.SizeOfRawData ? s.VirtualSize : s.SizeOfRawData; }

// Index of the first section whose virtual extent holds `rva`.
std::optional<size_t> SectionOfRva(std::span<const SectionHeader> sections, uint64_t rva) {
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].VirtualAddress <= rva && rva < sections[i].VirtualAddress + VirtualExtent(sections[i])) return i;
    return std::nullopt;
}

std::string Named(const SectionHeader& s) { return "section \"" + SectionName(s) + "\""; }

// Runs one check; a structure it needs that lies outside the file ends it.
template <typename Check>
void Guarded(Check&& check) {
    try {
        check();
    } catch (const OutsideFile&) {
    } catch (const ReportError&) {
    }
}

class Scan {
public:
    Scan(const PeFileState& file, int64_t now, const std::atomic<bool>* cancelled)
        : file_(file),
          now_(now),
          cancelled_(cancelled),
          header_(file.headers.File()),
          optional_(file.headers.OptionalFields()),
          sections_(file.headers.Sections()) {}

    AnomalyScan Run() {
        EntryPoint();
        Sections();
        Guarded([&] { Checksum(); });
        Guarded([&] { TlsCallbacks(); });
        Guarded([&] { Overlay(); });
        TimeStamp();
        Guarded([&] { Certificates(); });
        Guarded([&] { Imports(); });
        SizeOfImage();
        SizeOfHeaders();
        Guarded([&] { TableOutside(kDirImport, Anomaly::kImportTableOutsideSections); });
        Guarded([&] { TableOutside(kDirExport, Anomaly::kExportTableOutsideSections); });
        MachineWidth();
        Guarded([&] { Pe32Mitigations(); });
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding& a, const Finding& b) { return a.anomaly < b.anomaly; });
        return {std::move(findings_), unmeasured_sections_};
    }

private:
    void Add(Anomaly anomaly, std::string detail, bool lowered = false) {
        findings_.push_back({anomaly, std::move(detail), lowered});
    }

    // A DLL without an entry point (AddressOfEntryPoint 0) is not checked.
    void EntryPoint() {
        const uint32_t entry = optional_.AddressOfEntryPoint;
        if (entry == 0 && (header_.Characteristics & kFileDll)) return;
        const std::string at = "AddressOfEntryPoint " + FormatHex8(entry);
        const std::optional<size_t> index = SectionOfRva(sections_, entry);
        if (!index) return Add(Anomaly::kEntryPointOutsideSections, at);
        const SectionHeader& s = sections_[*index];
        if (s.Characteristics & kSectionWrite) Add(Anomaly::kEntryPointInWritableSection, at + " in " + Named(s));
        if (sections_.size() > 1 && *index == sections_.size() - 1)
            Add(Anomaly::kEntryPointInLastSection, at + " in " + Named(s));
    }

    void Sections() {
        // Entropy and the compressed format the raw data starts with, if any.
        struct RawMeasure {
            double entropy;
            const char* format;
        };
        BoundedRangeMeasure<RawMeasure> measures(file_, cancelled_);
        struct HighEntropy {
            const SectionHeader* section;
            double entropy;
            bool executable;
            const char* format;
        };
        std::vector<HighEntropy> high;
        bool code_normal = true;  // no executable section has high entropy
        for (const SectionHeader& s : sections_) {
            const bool executable = (s.Characteristics & (kSectionExecute | kSectionCode)) != 0;
            if ((s.Characteristics & kSectionExecute) && (s.Characteristics & kSectionWrite))
                Add(Anomaly::kWritableExecutableSection, Named(s) + ", characteristics " + FormatHex8(s.Characteristics));
            const std::optional<RawMeasure> measure = measures.Of(
                s, [](std::string_view raw) { return RawMeasure{ShannonEntropy(raw), CompressedFormatAt(raw)}; });
            if (!measure) ++unmeasured_sections_;
            if (measure && measure->entropy > kHighEntropy) {
                high.push_back({&s, measure->entropy, executable, measure->format});
                code_normal = code_normal && !executable;
            }
            if (executable && s.SizeOfRawData == 0 && s.VirtualSize > 0)
                Add(Anomaly::kExecutableSectionWithoutRawData, Named(s) + ", virtual size " + FormatHex8(s.VirtualSize));
        }
        for (const HighEntropy& h : high) {
            char value[32];
            std::snprintf(value, sizeof value, "%.4f", h.entropy);
            std::string detail = Named(*h.section) + ", entropy " + value;
            if (h.format) detail += std::string(", starts with ") + h.format;
            const bool explained = h.format && !h.executable && code_normal;
            if (explained) detail += " (compressed data in a section that is not executable, code of normal entropy)";
            Add(Anomaly::kHighEntropySection, std::move(detail), explained);
        }
    }

    void Checksum() {
        const uint64_t offset = file_.headers.OptionalOffset() + kCheckSumFieldOffset;
        const uint32_t computed = ComputeCheckSum(*file_.reader().TryBytes(0, file_.fileSize), offset);
        if (optional_.CheckSum == 0 || optional_.CheckSum == computed) return;
        const std::string detail = "stored " + FormatHex8(optional_.CheckSum) + ", computed " + FormatHex8(computed);
        if (ChecksumChecked(header_, optional_)) return Add(Anomaly::kChecksumMismatch, detail);
        Add(Anomaly::kChecksumMismatch,
            detail + " (neither a driver nor a native-subsystem image: Windows does not check this file's checksum)",
            true);
    }

    // Present when the callback array's first entry is not 0.
    void TlsCallbacks() {
        const LocatedDirectory directory = LocateDirectory(file_, kDirTls);
        if (!directory.present || !directory.offset) return;
        const TlsDirectory64 tls = file_.headers.TlsDirectoryAt(*directory.offset);
        if (tls.AddressOfCallBacks == 0) return;
        const std::optional<CallbackArray> array = LocateCallbacks(file_, tls.AddressOfCallBacks, optional_.ImageBase);
        if (!array || array->end - array->offset < file_.headers.PointerSize()) return;
        const uint64_t first = file_.headers.ReadPointer(array->offset, "TLS callback array");
        if (first != 0) Add(Anomaly::kTlsCallbacks, "first callback at VA " + FormatHex8(first));
    }

    // The certificate table at the end of a signed file is not an overlay.
    void Overlay() {
        const std::optional<uint64_t> start = OverlayStart(file_);
        if (!start) return;
        const std::optional<CertificateTable> table = LocateCertificateTable(file_);
        if (table && table->offset <= *start && table->offset + table->size >= file_.fileSize) return;
        Add(Anomaly::kOverlay,
            "from file offset " + FormatHex8(*start) + ", " + FormatUDec64(file_.fileSize - *start) + " bytes");
    }

    void TimeStamp() {
        if (header_.TimeDateStamp == 0) return Add(Anomaly::kTimeStampZero, "TimeDateStamp 0");
        if (static_cast<int64_t>(header_.TimeDateStamp) > now_)
            Add(Anomaly::kTimeStampInFuture, "TimeDateStamp " + FormatHex8(header_.TimeDateStamp));
    }

    void Certificates() {
        const std::optional<CertificateTable> table = LocateCertificateTable(file_);
        if (!table) return;
        AuthenticodeDigests digests(file_, *table);
        for (const CertificateEntry& entry : WalkCertificates(file_, *table).entries)
            if (entry.signature) CheckSignature(*entry.signature, digests, "certificate entry at " + FormatHex8(entry.offset));
    }

    void CheckSignature(const platform::SignatureParse& parse, AuthenticodeDigests& digests, const std::string& where) {
        if (!parse.signature) return;
        const DigestCheck check = CheckDigest(*parse.signature, digests);
        if (check.matches && !*check.matches)
            Add(Anomaly::kCertificateDigestMismatch,
                where + ": signed " + parse.signature->signed_digest + ", computed " + *check.computed);
        for (const platform::SignatureParse& nested : parse.signature->nested)
            CheckSignature(nested, digests, where + " (nested)");
    }

    // Executables only, EFI images not: a DLL may well export without
    // importing, and an EFI image gets its services from the firmware.
    void Imports() {
        if ((header_.Characteristics & kFileDll) || IsEfi(optional_.Subsystem)) return;
        uint64_t count = 0;
        const LocatedDirectory directory = LocateDirectory(file_, kDirImport);
        if (directory.present && directory.offset) {
            ThunkBudget budget(file_);
            WalkImportDescriptors(file_, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& d) {
                const std::optional<uint64_t> int_offset = TableOffset(file_, d.OriginalFirstThunk);
                const std::optional<uint64_t> iat_offset = TableOffset(file_, d.FirstThunk);
                WalkThunks(file_, budget, int_offset, iat_offset, [&](uint64_t, uint64_t, uint64_t) {
                    return ++count < kFewImports;
                });
                return count < kFewImports;
            });
        }
        if (count < kFewImports) Add(Anomaly::kFewImports, FormatUDec64(count) + " imported functions");
    }

    void SizeOfImage() {
        if (sections_.empty()) return;
        uint64_t end = 0;
        for (const SectionHeader& s : sections_)
            end = std::max<uint64_t>(end, uint64_t{s.VirtualAddress} + (s.VirtualSize ? s.VirtualSize : s.SizeOfRawData));
        const uint64_t alignment = optional_.SectionAlignment ? optional_.SectionAlignment : 1;
        const uint64_t expected = (end + alignment - 1) / alignment * alignment;
        if (optional_.SizeOfImage != expected)
            Add(Anomaly::kSizeOfImageInconsistent,
                "SizeOfImage " + FormatHex8(optional_.SizeOfImage) + ", expected " + FormatHex8(expected));
    }

    void SizeOfHeaders() {
        const uint64_t table_end = file_.headers.SectionTableOffset() + uint64_t{header_.NumberOfSections} * sizeof(SectionHeader);
        std::optional<uint64_t> first_raw;
        for (const SectionHeader& s : sections_)
            if (s.SizeOfRawData != 0 && (!first_raw || s.PointerToRawData < *first_raw)) first_raw = s.PointerToRawData;
        if (optional_.SizeOfHeaders < table_end || (first_raw && optional_.SizeOfHeaders > *first_raw))
            Add(Anomaly::kSizeOfHeadersInconsistent,
                "SizeOfHeaders " + FormatHex8(optional_.SizeOfHeaders) + ", section table ends at " +
                    FormatHex8(table_end) +
                    (first_raw ? ", first raw data at " + FormatHex8(*first_raw) : std::string()));
    }

    void TableOutside(DirectoryIndex index, Anomaly anomaly) {
        const LocatedDirectory directory = LocateDirectory(file_, index);
        if (directory.present && !SectionOfRva(sections_, directory.rva))
            Add(anomaly, "RVA " + FormatHex8(directory.rva));
    }

    void MachineWidth() {
        const uint16_t machine = header_.Machine;
        const bool machine32 = machine == kMachineI386 || machine == kMachineArm;
        const bool machine64 = machine == kMachineAmd64 || machine == kMachineArm64;
        const bool pe32 = file_.headers.IsPe32();
        if ((pe32 && machine64) || (!pe32 && machine32))
            Add(Anomaly::kMachineWidthMismatch,
                "Machine " + FormatHex8(machine) + " in a " + (pe32 ? "PE32" : "PE32+") + " file");
    }

    // SafeSEH (i386 only): a SafeSEH handler table in the load configuration,
    // or no SEH at all (NO_SEH); /GS: a security cookie in the load
    // configuration; NX: the NX_COMPAT flag.
    void Pe32Mitigations() {
        if (!file_.headers.IsPe32()) return;
        const LocatedDirectory directory = LocateDirectory(file_, kDirLoadConfig);
        std::optional<LoadConfigRecord> config;
        if (directory.present && directory.offset) config = ReadLoadConfig(file_.headers, *directory.offset);
        const auto value = [&](std::string_view name) { return config ? config->Value(name).value_or(0) : 0; };
        std::string missing;
        const auto note = [&](const char* what) { missing += (missing.empty() ? "" : ", ") + std::string(what); };
        if (header_.Machine == kMachineI386 && !(optional_.DllCharacteristics & kDllNoSeh) &&
            (value(kLoadConfigSeHandlerTable) == 0 || value(kLoadConfigSeHandlerCount) == 0))
            note("SafeSEH");
        if (value(kLoadConfigSecurityCookie) == 0) note("/GS");
        if (!(optional_.DllCharacteristics & kDllNxCompat)) note("NX");
        if (!missing.empty()) Add(Anomaly::kPe32WithoutMitigations, "missing " + missing);
    }

    const PeFileState& file_;
    int64_t now_;
    const std::atomic<bool>* cancelled_;
    FileHeader header_;
    OptionalHeader64 optional_;
    std::span<const SectionHeader> sections_;
    std::vector<Finding> findings_;
    uint64_t unmeasured_sections_ = 0;
};

}  // namespace

const AnomalyText& TextOf(Anomaly anomaly) { return kTexts[static_cast<size_t>(anomaly)]; }

const char* SeverityOf(const Finding& finding) { return finding.lowered ? "info" : TextOf(finding.anomaly).severity; }

AnomalyScan ScanAnomalies(const PeFileState& file, int64_t now, const std::atomic<bool>* cancelled) {
    return Scan(file, now, cancelled).Run();
}

}  // namespace tarnwick
