// Treats the input as a PE file: opens it the way "Open" does and runs every
// report (the triage reports too), conversion and content tool on it with a
// few parameter sets.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/routing.h"

namespace {

std::string Body(const std::string& interface, const std::vector<std::string>& params) {
    std::string body = "{\"class\":\"PE\",\"interface\":\"" + interface + "\",\"params\":[";
    for (size_t i = 0; i < params.size(); ++i) body += (i ? ",\"" : "\"") + params[i] + "\"";
    return body + "]}";
}

void Post(const std::string& body) {
    tarnwick::http::Request request;
    request.method = "POST";
    request.path = "/";
    request.body = body;
    tarnwick::Route(request);
}

const std::string& InputPath() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir ? dir : "/tmp") + "/tarnwick-fuzz-" + std::to_string(getpid()) + ".dll";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = InputPath();
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return 0;
    std::fwrite(data, 1, size, out);
    std::fclose(out);

    static const std::vector<std::pair<std::string, std::vector<std::string>>> requests = {
        {"FileBasicInfo", {}}, {"DosHead", {}}, {"NtHead", {}}, {"Section", {}}, {"OptionalDataDirectory", {}},
        {"ImportByDll", {}}, {"ImportByName", {"KERNEL32.dll"}}, {"ImportByFunction", {"ExitProcess"}},
        {"ImportByFunction", {"1", "true", "1"}}, {"ImportAll", {}}, {"Export", {}}, {"FixRelocPage", {}},
        {"FixReloc", {"all"}}, {"FixReloc", {"0x1000"}}, {"Resource", {}}, {"ModuleStatus", {}},
        {"VAToFOA", {"0x140001000"}}, {"RVAToFOA", {"0x1000"}}, {"FOAToVA", {"0x400"}},
        {"VAToRVA", {"0x140001000"}}, {"RVAToVA", {"0x1000"}}, {"HexASCII", {"0", "80"}},
        {"SearchSignature", {"0", "4096", "4D 5A ?? 00"}}, {"SearchString", {"0", "4096", "PE"}},
        {"DisassembleCode", {"0", "256"}}, {"Hashes", {}}, {"DebugInfo", {}}, {"TLS", {}}, {"LoadConfig", {}},
        {"DelayImport", {}}, {"RichHeader", {}}, {"ExceptionTable", {}},
        {"Certificates", {}}, {"Strings", {}}, {"Strings", {"3"}}, {"Anomalies", {}},
    };
    Post(Body("Open", {path}));
    for (const auto& [interface, params] : requests) Post(Body(interface, params));
    Post(Body("GetProcessAddress", {path, "GetProcAddress"}));
    Post(Body("Close", {}));
    return 0;
}
