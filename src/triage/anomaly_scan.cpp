#include "triage/anomaly_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "clr/clr_metadata.h"
#include "clr/clr_references.h"
#include "clr/clr_resources.h"
#include "identify/identify_scan.h"
#include "pe/checksum.h"
#include "pe/import_walk.h"
#include "pe/load_config_walk.h"
#include "pe/pe_constants.h"
#include "pe/tls_walk.h"
#include "text/numbers.h"
#include "triage/byte_content.h"
#include "pe/certificate_walk.h"
#include "triage/manifest_walk.h"
#include "triage/resource_leaves.h"
#include "triage/triage_common.h"
#include "triage/version_walk.h"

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
// - .NET assemblies (a CLR header that can be read) import one function,
//   _CorExeMain or _CorDllMain from mscoree.dll, by design: the runtime
//   loader takes over from there (ECMA-335 II.25.3.1), so few_imports does
//   not apply to them either. A CLR directory whose header cannot be read
//   does not count: declaring the slot alone does not silence the rule.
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
// - a native entry point in an IL-only assembly: ECMA-335 (II.25.3.3.1)
//   requires COMIMAGE_FLAGS_NATIVE_ENTRYPOINT to be clear in IL-only images,
//   whose code is all IL; a native entry point there runs machine code
//   before the runtime, a trick of loaders and mixed-mode droppers.
// - kernel32's process-memory functions called through P/Invoke: allocating,
//   protecting, reading and writing memory of a process and starting threads
//   in it are the steps of process injection (MITRE ATT&CK T1055 names
//   VirtualAllocEx, WriteProcessMemory and CreateRemoteThread); managed code
//   has no other use for them than loading code by hand.
// - a .NET resource above 7.2 bits per byte: the same cut as for sections;
//   packers and crypters of .NET code keep their payload encrypted in a
//   manifest resource.
// - well-known vendors: publishers whose signed software is on most Windows
//   machines and whose names version blocks of unsigned programs borrow to
//   look familiar; their own releases carry an Authenticode signature, or
//   (Windows' own files) are signed in a system catalog, which is not in the
//   file. A CompanyName matches when it holds the name as a whole word, in
//   any case.
// - the installers' own overlays: NSIS appends its data behind the stub
//   (Source/exehead/fileform.h), Inno Setup its compressed setup data
//   (SetupLdr's offset table), a WiX Burn bundle its attached containers,
//   which are cabinets (src/burn/engine/section.cpp).
constexpr double kHighEntropy = 7.2;
constexpr std::string_view kProcessMemoryDll = "kernel32";
constexpr std::string_view kProcessMemoryFunctions[] = {
    "VirtualAlloc",      "VirtualAllocEx",     "VirtualProtect",     "VirtualProtectEx",     "WriteProcessMemory",
    "ReadProcessMemory", "CreateRemoteThread", "CreateRemoteThreadEx", "NtWriteVirtualMemory", "VirtualQueryEx",
};
constexpr uint64_t kFewImports = 10;

constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;

using namespace std::string_view_literals;

// The compressed formats a section's raw data may start with, by magic number.
struct CompressedFormat {
    std::string_view magic;
    const char* name;
};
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

constexpr std::string_view kWellKnownVendors[] = {
    "Microsoft"sv, "Google"sv,  "Apple"sv,   "Adobe"sv,  "Mozilla"sv,   "Oracle"sv,  "Intel"sv,
    "NVIDIA"sv,    "Advanced Micro Devices"sv, "Realtek"sv, "Dell"sv, "Hewlett-Packard"sv, "HP Inc"sv,
    "Lenovo"sv,    "Cisco"sv,   "VMware"sv,  "Symantec"sv, "McAfee"sv, "Kaspersky"sv, "ESET"sv,
    "Avast"sv,     "Zoom"sv,    "Valve"sv,   "Logitech"sv, "Citrix"sv, "TeamViewer"sv, "Dropbox"sv,
};
constexpr std::string_view kCompanyNameKey = "CompanyName";

// The well-known vendor `company` names, as a whole word in any case.
std::optional<std::string_view> WellKnownVendor(std::string_view company) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    for (std::string_view vendor : kWellKnownVendors)
        for (size_t at = 0; at + vendor.size() <= company.size(); ++at) {
            if (at > 0 && letter(company[at - 1])) continue;
            const size_t end = at + vendor.size();
            if (end < company.size() && letter(company[end])) continue;
            if (std::equal(vendor.begin(), vendor.end(), company.begin() + static_cast<std::ptrdiff_t>(at),
                           [&](char a, char b) { return lower(a) == lower(b); }))
                return vendor;
        }
    return std::nullopt;
}

// Execution levels that ask for an administrator's token: always, or
// whenever the user has one.
constexpr std::string_view kAdministratorLevels[] = {"requireAdministrator"sv, "highestAvailable"sv};

// Detection kinds (identify/identify_scan.h) that are findings of their own.
constexpr std::string_view kPackerKind = "packer";
constexpr std::string_view kProtectorKind = "protector";

// Each installer rule and the overlay format that is its own data.
struct InstallerOverlay {
    std::string_view rule;
    std::string_view format;
};
constexpr InstallerOverlay kInstallerOverlays[] = {
    {"nsis"sv, "NSIS data"sv},
    {"inno_setup"sv, "Inno Setup data"sv},
    {"wix_burn"sv, "CAB archive"sv},
};

// "type 10, name 101, language 1033": IDs in decimal, names quoted.
std::string KeyText(const ResourceKey& key) { return key.named ? "\"" + key.name + "\"" : FormatUDec64(key.id); }
std::string LeafText(const ResourceLeaf& leaf) {
    return "resource type " + KeyText(leaf.type) + ", name " + KeyText(leaf.name) + ", language " +
           KeyText(leaf.language);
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
    {Anomaly::kDotNetNativeEntryPoint, "dotnet_native_entry_point", "high",
     "An IL-only .NET assembly declares a native entry point (machine code run before the runtime)"},
    {Anomaly::kDotNetProcessMemoryPInvoke, "dotnet_process_memory_pinvoke", "warning",
     "The .NET assembly calls kernel32's process-memory functions through P/Invoke (typical of loaders and "
     "process injection)"},
    {Anomaly::kDotNetHighEntropyResource, "dotnet_high_entropy_resource", "warning",
     "An embedded .NET resource has an entropy above 7.2 bits per byte (compressed or encrypted content)"},
    {Anomaly::kResourceHoldsExecutable, "resource_holds_executable", "warning",
     "A resource holds an executable (droppers carry their payload this way)"},
    {Anomaly::kResourceHoldsArchive, "resource_holds_archive", "warning",
     "A resource holds an archive (droppers carry their payload this way)"},
    {Anomaly::kManifestRequestsAdministrator, "manifest_requests_administrator", "info",
     "The manifest asks for administrator rights"},
    {Anomaly::kVendorVersionInfoUnsigned, "vendor_version_info_unsigned", "warning",
     "The version information names a well-known vendor, but the file carries no signature (Windows' own files "
     "may be signed in a system catalog instead)"},
    {Anomaly::kPackerDetected, "packer_detected", "warning",
     "A packer's traits were found (the code is unpacked at run time)"},
    {Anomaly::kProtectorDetected, "protector_detected", "warning",
     "A protector's traits were found (code obfuscated or virtualised against analysis)"},
    {Anomaly::kInstallerOverlayForeign, "installer_overlay_foreign", "warning",
     "An installer's overlay is not its own data format (something else was appended or put in front)"},
};

constexpr bool TableInEnumOrder() {
    for (size_t i = 0; i < std::size(kTexts); ++i)
        if (static_cast<size_t>(kTexts[i].anomaly) != i) return false;
    return std::size(kTexts) == static_cast<size_t>(Anomaly::kInstallerOverlayForeign) + 1;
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
        Guarded([&] { DotNet(); });
        Guarded([&] { Resources(); });
        Guarded([&] { Detections(); });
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
        const TlsRecord tls = ReadTls(file_, *directory.offset);
        if (!tls.callbacks.empty()) Add(Anomaly::kTlsCallbacks, "first callback at VA " + FormatHex8(tls.callbacks.front()));
    }

    // The certificate table at the end of a signed file is not an overlay.
    bool OnlyCertificates(uint64_t start) const {
        const std::optional<CertificateTable> table = LocateCertificateTable(file_);
        return table && table->offset <= start && table->offset + table->size >= file_.fileSize;
    }

    void Overlay() {
        const std::optional<uint64_t> start = OverlayStart(file_);
        if (!start || OnlyCertificates(*start)) return;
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

    // Executables only, EFI images and .NET assemblies not: a DLL may well
    // export without importing, an EFI image gets its services from the
    // firmware, an assembly from the runtime.
    void Imports() {
        if ((header_.Characteristics & kFileDll) || IsEfi(optional_.Subsystem) || HasClrHeader()) return;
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

    bool HasClrHeader() const {
        try {
            return clr::FindClrHeader(file_.headers).has_value();
        } catch (const ReportError&) {
            return false;
        }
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

    // The .NET findings; metadata that cannot be read gives none.
    void DotNet() {
        const std::optional<clr::Metadata> md = clr::Metadata::Read(file_.headers);
        if (!md) return;
        const uint32_t flags = md->Header().fields.Flags;
        if ((flags & clr::kComIlOnly) && (flags & clr::kComNativeEntryPoint))
            Add(Anomaly::kDotNetNativeEntryPoint,
                "CLR header flags " + FormatHex8(flags) + ", entry point RVA " + FormatHex8(md->Header().fields.EntryPoint));
        Guarded([&] { ProcessMemoryPInvokes(*md); });
        Guarded([&] { HighEntropyResources(*md); });
    }

    void ProcessMemoryPInvokes(const clr::Metadata& md) {
        const clr::TypeNames names(md);
        std::string calls;
        for (const clr::ImplMapRecord& r : clr::ReadImplMaps(md, names, 1, md.Rows(clr::kImplMap))) {
            if (!IsDll(r.module.name, kProcessMemoryDll) ||
                std::find(std::begin(kProcessMemoryFunctions), std::end(kProcessMemoryFunctions), r.function) ==
                    std::end(kProcessMemoryFunctions))
                continue;
            calls += (calls.empty() ? "" : ", ") + r.member.name + " -> " + r.module.name + "!" + r.function;
        }
        if (!calls.empty()) Add(Anomaly::kDotNetProcessMemoryPInvoke, calls);
    }

    void HighEntropyResources(const clr::Metadata& md) {
        for (const clr::ManifestResourceRecord& r : clr::ReadManifestResources(file_.headers, md)) {
            if (!r.embedded || !r.embedded->bytes) continue;
            const double entropy = ShannonEntropy(*r.embedded->bytes);
            if (entropy <= kHighEntropy) continue;
            char value[32];
            std::snprintf(value, sizeof value, "%.4f", entropy);
            Add(Anomaly::kDotNetHighEntropyResource, "resource \"" + r.name + "\", " +
                                                          FormatUDec64(r.embedded->size) + " bytes, entropy " + value);
        }
    }

    // Whether a ModuleRef names `dll` ("kernel32", "KERNEL32.dll", ...).
    static bool IsDll(std::string_view name, std::string_view dll) {
        const auto lower = [](std::string_view text) {
            std::string out(text);
            std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            return out;
        };
        const std::string base = lower(name);
        return base == dll || base == std::string(dll) + ".dll";
    }

    // Executables and archives in resources, the manifest's execution level,
    // and a well-known vendor in the version information of an unsigned file.
    void Resources() {
        const std::optional<std::vector<ResourceLeaf>> leaves = ResourceLeaves(file_);
        if (!leaves) return;
        bool vendor_found = false;
        for (const ResourceLeaf& leaf : *leaves) {
            const std::optional<std::string_view> bytes = LeafBytes(file_, leaf);
            if (!bytes) continue;
            if (const Magic* magic = DetectMagic(*bytes);
                magic && (magic->category == ContentCategory::kExecutable ||
                          magic->category == ContentCategory::kArchive))
                Add(magic->category == ContentCategory::kExecutable ? Anomaly::kResourceHoldsExecutable
                                                                     : Anomaly::kResourceHoldsArchive,
                    LeafText(leaf) + " at file offset " + FormatHex8(*leaf.data_foa) + ", " +
                        FormatUDec64(bytes->size()) + " bytes: " + magic->type);
            if (leaf.type.Is(kRtManifest)) ExecutionLevel(leaf, *bytes);
            if (leaf.type.Is(kRtVersion) && !vendor_found) vendor_found = Vendor(leaf, *bytes);
        }
    }

    void ExecutionLevel(const ResourceLeaf& leaf, std::string_view bytes) {
        const ManifestRecord manifest = ReadManifest(bytes);
        if (!manifest.execution_level) return;
        for (std::string_view level : kAdministratorLevels)
            if (*manifest.execution_level == level)
                Add(Anomaly::kManifestRequestsAdministrator,
                    "requestedExecutionLevel \"" + *manifest.execution_level + "\" in the manifest (" + LeafText(leaf) + ")");
    }

    // Whether the version information names a well-known vendor (a finding
    // when the file is not signed).
    bool Vendor(const ResourceLeaf& leaf, std::string_view bytes) {
        for (const VersionStringTable& table : WalkVersionInfo(bytes).tables)
            for (const VersionString& string : table.strings) {
                if (string.key != kCompanyNameKey || !string.value) continue;
                const std::optional<std::string_view> vendor = WellKnownVendor(*string.value);
                if (!vendor) continue;
                if (!Signed())
                    Add(Anomaly::kVendorVersionInfoUnsigned,
                        "CompanyName \"" + *string.value + "\" names " + std::string(*vendor) + " (" + LeafText(leaf) +
                            "); no Authenticode signature in the certificate table");
                return true;
            }
        return false;
    }

    // Whether the certificate table holds a PKCS#7 SignedData entry.
    bool Signed() const {
        const std::optional<CertificateTable> table = LocateCertificateTable(file_);
        if (!table) return false;
        for (const CertificateEntry& entry : WalkCertificates(file_, *table).entries)
            if (entry.type == kWinCertTypePkcsSignedData) return true;
        return false;
    }

    // Packers and protectors that identification found, and installers
    // whose overlay is of another format than their own data.
    void Detections() {
        const Identification found = Identify(file_);
        for (const Detection& d : found.detections) {
            if (d.kind == kPackerKind) Add(Anomaly::kPackerDetected, DetectionText(d));
            if (d.kind == kProtectorKind) Add(Anomaly::kProtectorDetected, DetectionText(d));
            for (const InstallerOverlay& own : kInstallerOverlays)
                if (d.rule == own.rule && found.overlay && found.overlay->format != own.format &&
                    !OnlyCertificates(found.overlay->offset))
                    Add(Anomaly::kInstallerOverlayForeign,
                        std::string(d.name) + " installer; the overlay at file offset " +
                            FormatHex8(found.overlay->offset) + " is " +
                            (found.overlay->format ? *found.overlay->format
                                                   : "of no known format (first bytes " + found.overlay->first_bytes + ")") +
                            ", not " + std::string(own.format));
        }
    }

    // "UPX 4.02 (win64/pe): <evidence>; <evidence>".
    static std::string DetectionText(const Detection& d) {
        std::string text = d.name;
        if (d.version) text += " " + *d.version;
        if (d.variant) text += " (" + *d.variant + ")";
        for (size_t i = 0; i < d.evidence.size(); ++i) text += (i == 0 ? ": " : "; ") + d.evidence[i].seen;
        return text;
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
