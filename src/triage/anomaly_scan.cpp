#include "triage/anomaly_scan.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "text/numbers.h"
#include "pe/import_walk.h"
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
// - SizeOfImage: the loader maps SectionAlignment-sized pages up to the end
//   of the last section; linkers write that end rounded up to SectionAlignment.
// - SizeOfHeaders: the headers must hold the section table and must end
//   before the first section's raw data.
constexpr double kHighEntropy = 7.2;
constexpr uint64_t kFewImports = 10;

constexpr uint32_t kSectionCode = 0x00000020;
constexpr uint32_t kSectionExecute = 0x20000000;
constexpr uint32_t kSectionWrite = 0x80000000;
constexpr uint16_t kFileDll = 0x2000;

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
};

constexpr bool TableInEnumOrder() {
    for (size_t i = 0; i < std::size(kTexts); ++i)
        if (static_cast<size_t>(kTexts[i].anomaly) != i) return false;
    return std::size(kTexts) == static_cast<size_t>(Anomaly::kExportTableOutsideSections) + 1;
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
    Scan(const PeFileState& file, int64_t now)
        : file_(file),
          now_(now),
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
        std::stable_sort(findings_.begin(), findings_.end(),
                         [](const Finding& a, const Finding& b) { return a.anomaly < b.anomaly; });
        return {std::move(findings_), unmeasured_sections_};
    }

private:
    void Add(Anomaly anomaly, std::string detail) { findings_.push_back({anomaly, std::move(detail)}); }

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
        BoundedRangeMeasure<double> entropies(file_);
        for (const SectionHeader& s : sections_) {
            const bool executable = (s.Characteristics & (kSectionExecute | kSectionCode)) != 0;
            if ((s.Characteristics & kSectionExecute) && (s.Characteristics & kSectionWrite))
                Add(Anomaly::kWritableExecutableSection, Named(s) + ", characteristics " + FormatHex8(s.Characteristics));
            const std::optional<double> entropy = entropies.Of(s, ShannonEntropy);
            if (!entropy) ++unmeasured_sections_;
            if (entropy && *entropy > kHighEntropy) {
                char value[32];
                std::snprintf(value, sizeof value, "%.4f", *entropy);
                Add(Anomaly::kHighEntropySection, Named(s) + ", entropy " + value);
            }
            if (executable && s.SizeOfRawData == 0 && s.VirtualSize > 0)
                Add(Anomaly::kExecutableSectionWithoutRawData, Named(s) + ", virtual size " + FormatHex8(s.VirtualSize));
        }
    }

    void Checksum() {
        const uint64_t offset = file_.headers.OptionalOffset() + kCheckSumFieldOffset;
        const uint32_t computed = ComputeCheckSum(*file_.reader().TryBytes(0, file_.fileSize), offset);
        if (optional_.CheckSum != 0 && optional_.CheckSum != computed)
            Add(Anomaly::kChecksumMismatch,
                "stored " + FormatHex8(optional_.CheckSum) + ", computed " + FormatHex8(computed));
    }

    // Present when the callback array's first entry is not 0.
    void TlsCallbacks() {
        const LocatedDirectory directory = LocateDirectory(file_, kDirTls);
        if (!directory.present || !directory.offset) return;
        const auto tls = file_.reader().Read<TlsDirectory64>(*directory.offset, "TLS directory");
        if (tls.AddressOfCallBacks == 0) return;
        const std::optional<CallbackArray> array = LocateCallbacks(file_, tls.AddressOfCallBacks, optional_.ImageBase);
        if (!array || array->end - array->offset < 8) return;
        const uint64_t first = file_.reader().U64(array->offset, "TLS callback array");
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
        if (check.computed && !check.matches)
            Add(Anomaly::kCertificateDigestMismatch,
                where + ": signed " + parse.signature->signed_digest + ", computed " + *check.computed);
        for (const platform::SignatureParse& nested : parse.signature->nested)
            CheckSignature(nested, digests, where + " (nested)");
    }

    // Executables only; a DLL may well export without importing.
    void Imports() {
        if (header_.Characteristics & kFileDll) return;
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

    const PeFileState& file_;
    int64_t now_;
    FileHeader header_;
    OptionalHeader64 optional_;
    std::span<const SectionHeader> sections_;
    std::vector<Finding> findings_;
    uint64_t unmeasured_sections_ = 0;
};

}  // namespace

const AnomalyText& TextOf(Anomaly anomaly) { return kTexts[static_cast<size_t>(anomaly)]; }

AnomalyScan ScanAnomalies(const PeFileState& file, int64_t now) { return Scan(file, now).Run(); }

}  // namespace tarnwick
