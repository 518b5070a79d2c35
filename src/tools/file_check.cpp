// Interface "FileCheck": what lies at a path on the server's machine, without
// opening it as the file of a session: whether it exists, what kind of thing
// it is, its size, whether the server may read it, whether it lies beneath
// --root, and the magic numbers of its headers. Clients show the reason under
// a failed Open. Every look goes through the same confinement as Open, so a
// path outside the root reveals nothing but that.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "frame/handler_frame.h"
#include "pe/byte_reader.h"
#include "pe/pe_file_state.h"
#include "pe/pe_structs.h"
#include "platform/file_io.h"
#include "platform/file_root.h"

namespace tarnwick {
namespace {

constexpr FailureTexts kTexts{"Memory allocation failed, unable to build file check response",
                              "Unknown error, failed to check the file"};

// What the path holds, as far as Open is concerned; each with its text.
enum class Finding {
    kOutsideRoot,
    kMissing,
    kDirectory,
    kNotRegular,
    kNotReadable,
    kEmpty,
    kTooLarge,
    kNoMz,
    kNoPeSignature,
    kHeadersPastEnd,
    kPe32,
    kPe32Accepted,
    kOtherMagic,
    kPe32Plus,
};

struct FindingText {
    Finding finding;
    const char* reason;
};

constexpr FindingText kFindingTexts[] = {
    {Finding::kOutsideRoot, "The path leaves the --root directory"},
    {Finding::kMissing, "The path does not exist on the server's machine"},
    {Finding::kDirectory, "The path is a directory, not a file"},
    {Finding::kNotRegular, "The path is not a regular file (a device, FIFO or socket)"},
    {Finding::kNotReadable, "The server's user may not read the file"},
    {Finding::kEmpty, "The file is empty"},
    {Finding::kTooLarge, "The file is larger than --max-file-size"},
    {Finding::kNoMz, "The file does not start with the MZ signature: not a Windows executable"},
    {Finding::kNoPeSignature, "The file has an MZ header but no PE signature where e_lfanew points"},
    {Finding::kHeadersPastEnd, "The file ends inside its PE headers"},
    {Finding::kPe32, "The file is a PE32 (32-bit) file, not PE32+ (64-bit); this server opens those only when started with --pe32"},
    {Finding::kPe32Accepted, "The file has PE32 (32-bit) headers, which this server opens (--pe32)"},
    {Finding::kOtherMagic, "The optional header magic is neither PE32 (0x10b) nor PE32+ (0x20b)"},
    {Finding::kPe32Plus, "The file has PE32+ headers"},
};

const char* ReasonOf(Finding finding) {
    for (const FindingText& row : kFindingTexts)
        if (row.finding == finding) return row.reason;
    return "";
}

struct CloseFile {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, CloseFile>;

// Up to `count` bytes from `offset` on (fewer at the end of the file).
std::string ReadAt(FILE* file, uint64_t offset, size_t count) {
    std::string bytes(count, '\0');
    if (!platform::SeekFile(file, static_cast<int64_t>(offset))) return {};
    bytes.resize(std::fread(bytes.data(), 1, count, file));
    return bytes;
}

ByteReader ReaderOver(const std::string& bytes) {
    return ByteReader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The headers' magic numbers, into `info`; the finding they lead to.
Finding CheckHeaders(FILE* file, uint64_t size, const OpenSettings& settings, JsonWriter& info) {
    const std::string dos_bytes = ReadAt(file, 0, sizeof(DosHeader));
    const ByteReader dos = ReaderOver(dos_bytes);
    const std::optional<uint16_t> mz = dos.Try<uint16_t>(0);
    info.AddBool("mz_signature", mz == kDosMagic);
    if (mz != kDosMagic) return Finding::kNoMz;
    const std::optional<DosHeader> header = dos.Try<DosHeader>(0);
    if (!header) return Finding::kHeadersPastEnd;
    info.AddHexDec("e_lfanew", static_cast<uint32_t>(header->e_lfanew));
    if (header->e_lfanew < 0 || static_cast<uint64_t>(header->e_lfanew) >= size) return Finding::kHeadersPastEnd;
    // The PE signature, the file header and the optional header's magic.
    const std::string nt_bytes =
        ReadAt(file, static_cast<uint64_t>(header->e_lfanew), sizeof(uint32_t) + sizeof(FileHeader) + sizeof(uint16_t));
    const ByteReader nt = ReaderOver(nt_bytes);
    const std::optional<uint32_t> signature = nt.Try<uint32_t>(0);
    info.AddBool("pe_signature", signature == kNtSignature);
    if (!signature) return Finding::kHeadersPastEnd;
    if (*signature != kNtSignature) return Finding::kNoPeSignature;
    const std::optional<uint16_t> magic = nt.Try<uint16_t>(sizeof(uint32_t) + sizeof(FileHeader));
    if (!magic) return Finding::kHeadersPastEnd;
    const char* kind = *magic == kPe32PlusMagic ? "PE32+" : *magic == kPe32Magic ? "PE32" : "unknown";
    info.AddHexDecDesc("optional_magic", *magic, kind);
    if (*magic == kPe32Magic) return settings.acceptPe32 ? Finding::kPe32Accepted : Finding::kPe32;
    return *magic == kPe32PlusMagic ? Finding::kPe32Plus : Finding::kOtherMagic;
}

// Opens `path` as Open would and fills `info`; the finding.
Finding Check(const std::string& path, const OpenSettings& settings, JsonWriter& info) {
    int error_number = 0;
    FilePtr file(platform::OpenRegularFileForRead(path, error_number));
    const bool inside = file || !platform::HasFileRoot() || !platform::IsRootRefusal(error_number);
    info.AddBool("inside_root", inside);
    if (!inside) return Finding::kOutsideRoot;
    const bool exists = file || (error_number != ENOENT && error_number != ENOTDIR);
    info.AddBool("exists", exists);
    if (!exists) return Finding::kMissing;
    if (!file) {
        if (error_number == EISDIR) {
            info.AddString("type", "directory");
            return Finding::kDirectory;
        }
        if (error_number == EINVAL) {
            info.AddString("type", "other");
            return Finding::kNotRegular;
        }
        info.AddBool("readable", false);
        return Finding::kNotReadable;
    }
    info.AddString("type", "file");
    info.AddBool("readable", true);
    const int64_t end = platform::SeekFileEnd(file.get());
    if (end < 0) return Finding::kNotReadable;
    const auto size = static_cast<uint64_t>(end);
    info.AddHexDec("size", size);
    if (size == 0) return Finding::kEmpty;
    const uint64_t limit = settings.maxFileBytes;
    const Finding finding = CheckHeaders(file.get(), size, settings, info);
    if (limit && size > limit) return Finding::kTooLarge;
    return finding;
}

}  // namespace

HandlerResult HandleFileCheck(RequestContext& context, const Params& params) {
    return StatelessReport(kTexts, [&](JsonWriter& result) {
        const std::string& path = params.at(0);
        result.AddString("message", "File check finished");
        result.BeginObject("file_check_info");
        result.AddString("path", path);
        result.AddBool("root_set", platform::HasFileRoot());
        const Finding finding = Check(path, context.open, result);
        result.AddBool("opens", finding == Finding::kPe32Plus || finding == Finding::kPe32Accepted);
        result.AddString("reason", ReasonOf(finding));
        result.EndObject();
    });
}

}  // namespace tarnwick
