// Treats the input as a PE32 or PE32+ file: first calls the PE model's parsers on the
// bytes directly (the headers view and the import, export, relocation and
// resource walks), then opens it the way "Open" does and runs every report
// (the triage reports too), conversion and content tool on it with a few
// parameter sets.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pe/export_table.h"
#include "pe/import_walk.h"
#include "pe/pe_file_state.h"
#include "pe/reloc_walk.h"
#include "pe/resource_walk.h"
#include "platform/yara_engine.h"
#include "server/interface_table.h"
#include "server/routing.h"

namespace {

std::string Body(const std::string& interface, const std::vector<std::string>& params) {
    std::string body = "{\"class\":\"PE\",\"interface\":\"" + interface + "\",\"params\":[";
    for (size_t i = 0; i < params.size(); ++i) body += (i ? ",\"" : "\"") + params[i] + "\"";
    return body + "]}";
}

// The routing as the server runs it with --pe32, so PE32 inputs run through
// every report too, and with a rule YaraScan runs over the pe module and
// strings of every input.
const tarnwick::RoutePolicy& Policy() {
    static const tarnwick::RoutePolicy policy = [] {
        tarnwick::RoutePolicy made;
        made.open_settings.acceptPe32 = true;
        made.yara.rules = tarnwick::platform::CompileYaraText(
                              "import \"pe\" rule f { strings: $mz = \"MZ\" $x = { 4D 5A [0-64] 50 45 } "
                              "condition: pe.is_pe or any of them }")
                              .rules;
        return made;
    }();
    return policy;
}

void Post(const std::string& body) {
    tarnwick::http::Request request;
    request.method = "POST";
    request.path = "/";
    request.body = body;
    tarnwick::Route(request, Policy());
}

// An example parameter with the sample files' placeholders replaced: every
// file is the input, the entry point's file offset 0x400.
std::string Substituted(std::string text, const std::string& path) {
    for (const auto& [placeholder, value] : {std::pair<std::string, std::string>{"{entry_foa}", "0x400"},
                                             {"{exe}", path}, {"{dll}", path}, {"{signed}", path},
                                             {"{resources}", path}, {"{assembly}", path}})
        if (const size_t at = text.find(placeholder); at != std::string::npos) text.replace(at, placeholder.size(), value);
    return text;
}

const std::string& InputPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/tarnwick-fuzz-" + std::to_string(getpid()) + ".dll";
    }();
    return path;
}

// Each walk runs to its end or to a failure of the error family; anything
// else escapes and ends the run.
template <typename Walk>
void Guarded(Walk&& walk) {
    try {
        walk();
    } catch (const tarnwick::ReportError&) {
    }
}

void WalkDirectly(const uint8_t* data, size_t size) {
    using namespace tarnwick;
    PeFileState file;
    try {
        file.headers = PeHeaders::Read(ByteReader(data, size), true);
    } catch (const ReportError&) {
        return;
    }
    file.fileSize = size;
    file.isOpened = true;
    const PeHeaders& headers = file.headers;
    Guarded([&] { headers.SectionTable(); });
    Guarded([&] { headers.DirectoryTable(TARNWICK_OPTIONAL_FIELD(headers, NumberOfRvaAndSizes)); });
    Guarded([&] {
        const ImportDirectory directory = ReadImportDirectory(file);
        if (!directory.offset) return;
        ThunkBudget budget(file);
        WalkImportDescriptors(file, *directory.offset, [&](uint64_t, uint64_t, const ImportDescriptor& d) {
            ReadTextAtRva(file, d.Name, "import DLL name");
            WalkThunks(file, budget, TableOffset(file, d.OriginalFirstThunk), TableOffset(file, d.FirstThunk),
                       [&](uint64_t, uint64_t int_thunk, uint64_t) {
                           if (!headers.IsOrdinalThunk(int_thunk)) ReadHintName(file, int_thunk);
                           return true;
                       });
            return true;
        });
    });
    Guarded([&] {
        const DataDirectory entry = headers.Directory(kDirExport);
        const auto offset = headers.RvaToOffset(entry.VirtualAddress);
        if (!offset) return;
        const ExportTable table(headers, entry, file.reader().Read<ExportDirectory>(*offset, "export directory"));
        const uint64_t names = std::min<uint64_t>(table.directory().NumberOfNames, size / 4);  // as the loader bounds it
        table.FindName("GetProcAddress", static_cast<uint32_t>(names));
        if (const auto addresses = table.Addresses()) table.Slots(*addresses);
    });
    Guarded([&] {
        const RelocTable table = ReadRelocTable(file);
        for (const RelocBlock& block : ReadRelocBlocks(file, table))
            for (uint32_t i = 0; i < block.entry_count; ++i) ReadRelocEntry(file, block, i);
    });
    Guarded([&] {
        const auto root = headers.RvaToOffset(headers.Directory(kDirResource).VirtualAddress);
        if (root) WalkResourceTree(file.reader(), *root);
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WalkDirectly(data, size);

    const std::string& path = InputPath();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    // Every interface over the opened file with its example parameters (the
    // sample file's placeholders point at the input), then a few more sets.
    Post(Body("Open", {path}));
    for (const tarnwick::InterfaceRow& row : tarnwick::InterfaceTable()) {
        if (row.file != tarnwick::FileUse::kReads || std::string_view(row.name) == "Close") continue;
        std::vector<std::string> params;
        for (const char* example : row.example)
            if (example) params.push_back(Substituted(example, path));
        Post(Body(row.name, params));
    }
    static const std::vector<std::pair<std::string, std::vector<std::string>>> more = {
        {"ImportByFunction", {"1", "true", "1"}}, {"FixReloc", {"0x1000"}}, {"Strings", {"3"}},
        {"Disassemble", {"rva", "0x1000", "64"}}, {"Disassemble", {"foa", "0x200", "512", "bytes"}},
        {"DotNetTypes", {}}, {"ResourceData", {"*", "*", "*", "0", "64"}},
    };
    for (const auto& [interface, params] : more) Post(Body(interface, params));
    Post(Body("GetProcessAddress", {path, "GetProcAddress"}));
    Post(Body("Close", {}));
    return 0;
}
