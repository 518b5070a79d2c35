#include "pe/tls_walk.h"

#include <algorithm>
#include <optional>

namespace tarnwick {
namespace {

// Where the callback array can be read: from its file offset up to the end
// of the raw data of the section that holds it (cut at the end of the file).
struct CallbackArray {
    uint64_t offset = 0;
    uint64_t end = 0;
};

// Nothing when the array's VA is below the image base or no section's raw
// data holds its RVA.
std::optional<CallbackArray> LocateCallbacks(const PeFileState& file, uint64_t va, uint64_t image_base) {
    if (va < image_base) return std::nullopt;
    const uint64_t rva = va - image_base;
    for (const SectionHeader& s : file.headers.Sections()) {
        if (s.VirtualAddress <= rva && rva < uint64_t{s.VirtualAddress} + s.SizeOfRawData) {
            CallbackArray array;
            array.offset = rva - s.VirtualAddress + s.PointerToRawData;
            array.end = std::min<uint64_t>(uint64_t{s.PointerToRawData} + s.SizeOfRawData, file.fileSize);
            return array;
        }
    }
    return std::nullopt;
}

}  // namespace

TlsRecord ReadTls(const PeFileState& file, uint64_t offset) {
    TlsRecord tls;
    tls.directory = file.headers.TlsDirectoryAt(offset);
    if (tls.directory.AddressOfCallBacks == 0) {
        tls.end = TlsCallbacksEnd::kNoArray;
        return tls;
    }
    const std::optional<CallbackArray> array =
        LocateCallbacks(file, tls.directory.AddressOfCallBacks, file.headers.OptionalFields().ImageBase);
    if (!array) {
        tls.end = TlsCallbacksEnd::kOutsideRawData;
        return tls;
    }
    const uint64_t width = file.headers.PointerSize();
    for (uint64_t at = array->offset;; at += width) {
        if (at + width > array->end) {
            tls.end = TlsCallbacksEnd::kNoZeroEntry;
            break;
        }
        const uint64_t va = file.headers.ReadPointer(at, "TLS callback array");
        if (va == 0) break;
        tls.callbacks.push_back(va);
    }
    return tls;
}

}  // namespace tarnwick
