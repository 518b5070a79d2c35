#include "loader/module_loader.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "pe/byte_reader.h"
#include "pe/export_table.h"
#include "pe/pe_constants.h"
#include "pe/pe_file_state.h"
#include "pe/pe_structs.h"
#include "platform/file_io.h"
#include "platform/module_loader_os.h"

namespace tarnwick::loader {
namespace {

constexpr unsigned kMaxForwarderHops = 16;   // forwarders followed for one lookup
constexpr uint64_t kMaxForwarderText = 512;  // bytes of one "MODULE.Function" text

thread_local uint32_t t_lastError = 0;

std::nullptr_t Fail(uint32_t code) {
    t_lastError = code;
    return nullptr;
}

// ---- Finding the file -------------------------------------------------------

// The file name a module name stands for: ".dll" is added when there is no
// extension; a trailing dot says "no extension" and is dropped.
std::string FileNameFor(std::string_view name) {
    if (!name.empty() && name.back() == '.') return std::string(name.substr(0, name.size() - 1));
    if (name.find('.') == std::string_view::npos) return std::string(name) + ".dll";
    return std::string(name);
}

// `refused` is set when a folder or file of the search would leave the --root.
std::optional<std::string> FindModuleFile(std::string_view name, const std::vector<std::string>& directories,
                                          bool& refused) {
    if (const auto path = platform::loader_os::SplitPath(name)) {
        if (path->file.empty()) return std::nullopt;
        return platform::loader_os::FindInDirectory(path->directory, FileNameFor(path->file), refused);
    }
    const std::string file = FileNameFor(name);
    for (const std::string& directory : directories)
        if (auto found = platform::loader_os::FindInDirectory(directory, file, refused)) return found;
    for (const std::string& directory : platform::loader_os::DefaultDirectories())
        if (auto found = platform::loader_os::FindInDirectory(directory, file, refused)) return found;
    return std::nullopt;
}

// ---- Checking and mapping the image -----------------------------------------

// A stretch of the file copied into the image.
struct Copy {
    uint64_t rva;
    uint64_t fileOffset;
    uint64_t length;
};

struct ImageLayout {
    uint32_t imageSize = 0;
    DataDirectory exports{};
    std::vector<Copy> copies;  // the headers, then each section's raw data
};

// The layout of a PE32+ image for x86-64, or nothing when the file is not
// one or a header or section runs past the end of the file or the image.
std::optional<ImageLayout> ReadLayout(const ByteReader& file) {
    PeHeaders headers;
    try {
        headers = PeHeaders::Read(file);
    } catch (const ReportError&) {
        return std::nullopt;  // not a PE32+ file
    }
    const FileHeader& header = headers.File();
    constexpr uint64_t kFixedPart = offsetof(OptionalHeader64, DataDirectory);
    if (header.Machine != kMachineAmd64 || header.SizeOfOptionalHeader < kFixedPart) return std::nullopt;
    const uint64_t optional = headers.OptionalOffset();
    const auto image_size = file.Try<uint32_t>(optional + offsetof(OptionalHeader64, SizeOfImage));
    const auto headers_size = file.Try<uint32_t>(optional + offsetof(OptionalHeader64, SizeOfHeaders));
    const auto directories = file.Try<uint32_t>(optional + offsetof(OptionalHeader64, NumberOfRvaAndSizes));
    if (!image_size || !headers_size || !directories) return std::nullopt;
    if (*image_size == 0 || *headers_size > *image_size || !file.Contains(uint64_t{0}, uint64_t{*headers_size}))
        return std::nullopt;

    ImageLayout layout;
    layout.imageSize = *image_size;
    if (*directories > kDirExport && header.SizeOfOptionalHeader >= kFixedPart + sizeof(DataDirectory)) {
        const auto exports = file.Try<DataDirectory>(optional + kFixedPart);
        if (!exports) return std::nullopt;
        layout.exports = *exports;
    }

    if (headers.Sections().size() != header.NumberOfSections) return std::nullopt;  // the table leaves the file
    layout.copies.push_back({0, 0, *headers_size});
    for (const SectionHeader& section : headers.Sections()) {
        const uint64_t extent = section.VirtualSize ? section.VirtualSize : section.SizeOfRawData;
        if (uint64_t{section.VirtualAddress} + extent > layout.imageSize) return std::nullopt;
        const uint64_t raw = std::min<uint64_t>(section.SizeOfRawData, extent);
        if (raw == 0) continue;
        if (!file.Contains(uint64_t{section.PointerToRawData}, raw)) return std::nullopt;
        layout.copies.push_back({section.VirtualAddress, section.PointerToRawData, raw});
    }
    return layout;
}

struct Module {
    Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;
    ~Module() {
        if (base) platform::loader_os::FreeImage(base, mappedLength);
    }

    ByteReader image() const { return ByteReader(base, imageSize); }

    uint8_t* base = nullptr;
    size_t mappedLength = 0;
    uint32_t imageSize = 0;
    uint64_t fileSize = 0;  // bounds the walks over the export name table
    DataDirectory exports{};
    platform::loader_os::FileId file{};  // which file on disk the image came from
    unsigned references = 1;
    std::vector<Module*> dependencies;  // modules holding forwarded exports of this one
};

// Copies the file's headers and sections into fresh read-only memory.
std::unique_ptr<Module> MapImage(const ByteReader& file, const ImageLayout& layout) {
    auto module = std::make_unique<Module>();
    size_t length = 0;
    void* memory = platform::loader_os::AllocateImage(layout.imageSize, length);
    if (!memory) return nullptr;
    module->base = static_cast<uint8_t*>(memory);
    module->mappedLength = length;
    module->imageSize = layout.imageSize;
    module->fileSize = file.size();
    module->exports = layout.exports;
    for (const Copy& copy : layout.copies) {
        const auto bytes = file.TryBytes(copy.fileOffset, copy.length);
        if (bytes && copy.rva + copy.length <= layout.imageSize) std::memcpy(module->base + copy.rva, bytes->data(), bytes->size());
    }
    platform::loader_os::ProtectImage(memory, length);
    return module;
}

// ---- The module table -------------------------------------------------------

struct Loader {
    std::mutex mutex;
    std::vector<std::string> directories;
    std::vector<std::unique_ptr<Module>> modules;
};

Loader& TheLoader() {
    static Loader loader;
    return loader;
}

Module* FindByHandle(Loader& loader, const void* handle) {
    for (auto& module : loader.modules)
        if (handle && module->base == handle) return module.get();
    return nullptr;
}

Module* Load(Loader& loader, std::string_view name) {
    bool refused = false;
    const auto path = FindModuleFile(name, loader.directories, refused);
    const auto id = path ? platform::loader_os::IdentityOf(*path) : std::nullopt;
    if (!id) return Fail(refused ? kErrorAccessDenied : kErrorModNotFound);
    for (auto& module : loader.modules) {
        if (module->file == *id) {
            ++module->references;
            return module.get();
        }
    }
    platform::FileImage bytes;
    uint64_t measured = 0;
    switch (bytes.Load(*path, measured)) {
        case platform::LoadStatus::kOk: break;
        case platform::LoadStatus::kOpenFailed: return Fail(kErrorModNotFound);
        case platform::LoadStatus::kRefused: return Fail(kErrorAccessDenied);  // replaced by a link out since the search
        default: return Fail(kErrorBadExeFormat);  // empty, or could not be read whole
    }
    const ByteReader file(bytes.data(), bytes.size());
    const auto layout = ReadLayout(file);
    if (!layout) return Fail(kErrorBadExeFormat);
    auto module = MapImage(file, *layout);
    if (!module) return Fail(kErrorNotEnoughMemory);
    module->file = *id;
    loader.modules.push_back(std::move(module));
    return loader.modules.back().get();
}

void Release(Loader& loader, Module* module) {
    if (--module->references > 0) return;
    const std::vector<Module*> dependencies = std::move(module->dependencies);
    std::erase_if(loader.modules, [&](const auto& entry) { return entry.get() == module; });
    for (Module* dependency : dependencies) Release(loader, dependency);
}

bool DependsOn(const Module* from, const Module* to, std::vector<const Module*>& seen) {
    if (from == to) return true;
    if (std::find(seen.begin(), seen.end(), from) != seen.end()) return false;
    seen.push_back(from);
    for (const Module* next : from->dependencies)
        if (DependsOn(next, to, seen)) return true;
    return false;
}

// Keeps `target` loaded as long as `owner` is, unless that would tie the two
// in a cycle that no release could undo.
void KeepLoadedFor(Module* owner, Module* target) {
    std::vector<const Module*> seen;
    if (DependsOn(owner, target, seen)) return;
    seen.clear();
    if (DependsOn(target, owner, seen)) return;
    owner->dependencies.push_back(target);
    ++target->references;
}

// ---- Export lookup ----------------------------------------------------------

// The module's export table and how many of its names a lookup may search:
// all of them when the name and ordinal tables lie in the image, and the
// name table is no longer than the file itself (else it cannot have come
// from the file); none otherwise.
struct Exports {
    ExportTable table;
    uint32_t nameCount = 0;
};

std::optional<Exports> OpenExports(const Module& module) {
    if (module.exports.VirtualAddress == 0) return std::nullopt;
    const auto directory = module.image().Try<ExportDirectory>(module.exports.VirtualAddress);
    if (!directory) return std::nullopt;
    Exports exports{ExportTable(module.image(), module.exports, *directory)};
    const uint64_t names = directory->NumberOfNames;
    if (names * 4 <= module.fileSize &&
        module.image().TryArray<uint32_t>(directory->AddressOfNames, names) &&
        module.image().TryArray<uint16_t>(directory->AddressOfNameOrdinals, names))
        exports.nameCount = directory->NumberOfNames;
    return exports;
}

// An export asked for by name, or by ordinal in a forwarder.
struct ExportRef {
    std::string name;
    std::optional<uint32_t> ordinal;
};

struct Forwarder {
    std::string module;
    ExportRef target;
};

// The RVA of an export of `module` and whether it holds a forwarder text,
// or the error code for its absence.
struct Found {
    uint32_t rva = 0;
    uint32_t error = 0;
    bool forwarder = false;
};

Found FindExport(const Module& module, const ExportRef& ref) {
    const Found missing{0, ref.ordinal ? kErrorInvalidOrdinal : kErrorProcNotFound};
    const auto exports = OpenExports(module);
    if (!exports) return missing;
    const ExportTable& table = exports->table;
    uint64_t index = 0;
    if (ref.ordinal) {
        if (*ref.ordinal < table.directory().Base) return missing;
        index = *ref.ordinal - table.directory().Base;
    } else {
        const auto position = table.FindName(ref.name, exports->nameCount);
        if (!position) return missing;
        const auto ordinal = table.TryNameOrdinal(*position);
        if (!ordinal) return missing;
        index = *ordinal;
    }
    const auto rva = table.TryAddress(index);
    if (!rva || *rva == 0) return missing;
    return {*rva, 0, table.IsForwarder(*rva)};
}

// "MODULE.Function" or "MODULE.#ordinal" (decimal); the module is named
// without its ".dll" and may itself hold dots, so the last dot splits.
std::optional<Forwarder> ParseForwarder(std::string_view text) {
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) return std::nullopt;
    Forwarder forwarder{std::string(text.substr(0, dot)) + ".dll", {}};
    if (platform::loader_os::SplitPath(forwarder.module)) return std::nullopt;  // a module name, never a path
    const std::string_view function = text.substr(dot + 1);
    if (function[0] != '#') {
        forwarder.target.name = std::string(function);
        return forwarder;
    }
    const std::string_view digits = function.substr(1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    uint32_t ordinal = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        ordinal = ordinal * 10 + static_cast<uint32_t>(c - '0');
    }
    if (ordinal > 0xFFFF) return std::nullopt;
    forwarder.target.ordinal = ordinal;
    return forwarder;
}

std::optional<Forwarder> ReadForwarder(const Module& module, uint32_t rva) {
    bool hit_end = false;
    const auto text = module.image().TryCString(rva, kMaxForwarderText, &hit_end);
    if (!text || hit_end || text->size() >= kMaxForwarderText) return std::nullopt;
    return ParseForwarder(*text);
}

// Modules loaded while following forwarders, released when the lookup ends.
class Holds {
public:
    explicit Holds(Loader& loader) : loader_(loader) { modules_.reserve(kMaxForwarderHops); }
    ~Holds() {
        for (Module* module : modules_) Release(loader_, module);
    }
    Holds(const Holds&) = delete;
    Holds& operator=(const Holds&) = delete;
    void Add(Module* module) { modules_.push_back(module); }  // never grows past the reserve

private:
    Loader& loader_;
    std::vector<Module*> modules_;
};

FARPROC Lookup(Loader& loader, Module* first, std::string_view name) {
    Holds holds(loader);
    ExportRef ref{std::string(name), std::nullopt};
    Module* current = first;
    for (unsigned hop = 0; hop <= kMaxForwarderHops; ++hop) {
        const Found step = FindExport(*current, ref);
        if (step.error) return Fail(step.error);
        if (!step.forwarder) {
            if (current != first) KeepLoadedFor(first, current);
            return reinterpret_cast<FARPROC>(reinterpret_cast<uintptr_t>(current->base) + step.rva);
        }
        auto forwarder = ReadForwarder(*current, step.rva);
        if (!forwarder || hop == kMaxForwarderHops) break;
        Module* next = Load(loader, forwarder->module);
        if (!next) return nullptr;  // the load set the last error
        holds.Add(next);
        current = next;
        ref = std::move(forwarder->target);
    }
    return Fail(kErrorProcNotFound);  // a malformed forwarder, or a chain that does not end
}

}  // namespace

void SetDllDirectories(const std::vector<std::string>& directories) {
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.mutex);
    loader.directories = directories;
}

HMODULE LoadLibraryA(const char* name) {
    if (!name || !*name) return Fail(kErrorModNotFound);
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.mutex);
    try {
        Module* module = Load(loader, name);
        return module ? module->base : nullptr;
    } catch (...) {
        return Fail(kErrorNotEnoughMemory);
    }
}

FARPROC GetProcAddress(HMODULE handle, const char* name) {
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.mutex);
    Module* module = FindByHandle(loader, handle);
    if (!module) return Fail(kErrorInvalidHandle);
    if (!name) return Fail(kErrorProcNotFound);
    try {
        return Lookup(loader, module, name);
    } catch (...) {
        return Fail(kErrorNotEnoughMemory);
    }
}

bool FreeLibrary(HMODULE handle) {
    Loader& loader = TheLoader();
    std::lock_guard lock(loader.mutex);
    Module* module = FindByHandle(loader, handle);
    if (!module) {
        t_lastError = kErrorInvalidHandle;
        return false;
    }
    Release(loader, module);
    return true;
}

uint32_t GetLastError() { return t_lastError; }

void SetLastError(uint32_t code) { t_lastError = code; }

}  // namespace tarnwick::loader
