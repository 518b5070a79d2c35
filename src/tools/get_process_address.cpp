// Interface "GetProcessAddress": loads a DLL, looks up one exported function
// by name, reports where both lie in the server's memory, and unloads the DLL.
#include "tools/get_process_address.h"

#include <utility>

#include "text/numbers.h"

namespace tarnwick {
namespace {

// The type and reason go into the "error" object; the message goes outside the info object,
// through finish.
struct Failure {
    const char* type;
    const char* reason;
    const char* message;
};

constexpr Failure kLoadFailed{
    "DLL loading failed",
    "The DLL does not exist, path is incorrect, dependencies are missing, or permissions are insufficient (common "
    "error codes: 126=DLL not found, 127=function not found)",
    "Failed to get DLL function address (DLL loading failed)"};
constexpr Failure kLookupFailed{
    "Function address retrieval failed",
    "The function does not exist, is a non-exported function (check export table required), or has an incorrect "
    "function name spelling (case-sensitive)",
    "Failed to get DLL function address (function not found)"};

// Releases the library on every path that leaves without releasing it.
class LoadedLibrary {
public:
    // Takes over the handle, which may be null when loading failed. The api table is kept by
    // reference and must outlive this object.
    LoadedLibrary(const ModuleApi& api, loader::HMODULE handle) : api_(api), handle_(handle) {}
    ~LoadedLibrary() {
        // Covers exceptions too, such as a failed allocation while the reply is being written.
        if (handle_) api_.FreeLibrary(handle_);
    }
    // A copy would free the same handle a second time.
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    loader::HMODULE handle() const { return handle_; }
    // The handle is emptied before the call, so the destructor does not try again even when
    // FreeLibrary reports failure.
    bool Release() { return api_.FreeLibrary(std::exchange(handle_, nullptr)); }

private:
    const ModuleApi& api_;
    loader::HMODULE handle_;
};

// Writes into the object that the caller has open and leaves it open, so finish can still close
// it.
void AddFailure(JsonWriter& info, const Failure& failure, uint32_t code) {
    info.BeginObject("error");
    info.AddString("error_type", failure.type);
    info.AddDecHex("error_code", code);
    info.AddString("error_reason", failure.reason);
    info.EndObject();
    info.AddBool("success", false);
}

}  // namespace

// The table used for real requests; GetProcessAddressWith reaches the loader only through the
// table it is given, so another one can stand in.
const ModuleApi kPlatformModules{loader::LoadLibraryA, loader::GetProcAddress, loader::FreeLibrary,
                                 loader::GetLastError};

HandlerResult GetProcessAddressWith(const ModuleApi& api, const Params& params) {
    return StatelessReport(
        {"Memory allocation failed, unable to construct response",
         "Unknown error, exception occurred while getting DLL function address"},
        [&](JsonWriter& result) {
            const std::string& dll_name = params.at(0);
            const std::string& function_name = params.at(1);
            result.BeginObject("get_process_address_info");
            result.AddString("requested_dll_name", dll_name);
            result.AddString("requested_function_name", function_name);
            // Closes get_process_address_info, so the message lands beside that object and not in
            // it. Each path calls it once, as its last step, after closing whatever it opened
            // inside.
            auto finish = [&](const std::string& message) {
                result.EndObject();
                result.AddString("message", message);
            };

            // The handle goes straight into its owner, leaving no step between loading and
            // ownership where an exception could lose it.
            LoadedLibrary library(api, api.LoadLibraryA(dll_name.c_str()));
            if (!library.handle()) {
                AddFailure(result, kLoadFailed, api.GetLastError());
                return finish(kLoadFailed.message);
            }
            const loader::FARPROC function = api.GetProcAddress(library.handle(), function_name.c_str());
            if (!function) {
                // The error code is read before Release, because the FreeLibrary call may replace
                // the last error.
                AddFailure(result, kLookupFailed, api.GetLastError());
                library.Release();
                return finish(kLookupFailed.message);
            }

            // A module handle is the DLL's load address, so it serves as the base. Both addresses
            // are kept as plain numbers and are not followed after the DLL is released.
            const uint64_t base = reinterpret_cast<uintptr_t>(library.handle());
            const uint64_t address = reinterpret_cast<uintptr_t>(function);
            result.AddBool("success", true);
            result.BeginObject("success_data");
            result.BeginObject("dll_info");
            result.AddString("dll_name", dll_name);
            result.AddHexDec("dll_base_va", base);
            result.EndObject();
            result.BeginObject("function_info");
            result.AddString("function_name", function_name);
            result.AddHexDec("function_va", address);
            // The offset from the load address: base 0x180000000 and function 0x180001450 give
            // 0x1450.
            result.AddHexDec("function_rva", address - base);
            result.EndObject();
            result.EndObject();

            std::string message = "Successfully got DLL function address";
            // A failed release does not undo the success already written; it only adds a warning.
            // Releasing here rather than in the destructor is what makes the result available for
            // the reply.
            if (!library.Release()) {
                const uint32_t code = api.GetLastError();
                // The code appears in decimal and hex; substr(2) drops the first two characters of
                // the formatted text, as "0x" is already written before it.
                const std::string warning = "DLL release failed, error code: " + FormatUDec64(code) + " (0x" +
                                            FormatHex8(code).substr(2) + "), potential resource leak may occur";
                result.AddString("release_warning", warning);
                message += ", but DLL release failed: " + warning;
            }
            // Comes after the release so that release_warning still falls inside the info object
            // and the message can carry the same warning.
            finish(message);
        });
}

// The request context is ignored: the lookup depends on the two parameters alone, not on an opened
// file.
HandlerResult HandleGetProcessAddress(RequestContext&, const Params& params) { return GetProcessAddressWith(kPlatformModules, params); }

}  // namespace tarnwick
