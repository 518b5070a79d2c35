// Interface "GetProcessAddress": the module functions it uses, so that a
// caller can supply its own (tests supply a release that fails).
#pragma once

#include <cstdint>

#include "platform/module_loader.h"
#include "server/handler_frame.h"

namespace tarnwick {

struct ModuleApi {
    platform::HMODULE (*LoadLibraryA)(const char* name);
    platform::FARPROC (*GetProcAddress)(platform::HMODULE module, const char* name);
    bool (*FreeLibrary)(platform::HMODULE module);
    uint32_t (*GetLastError)();
};

// The loader of the platform layer.
extern const ModuleApi kPlatformModules;

HandlerResult GetProcessAddressWith(const ModuleApi& api, const Params& params);

}  // namespace tarnwick
