// Interface "GetProcessAddress": the module functions it uses, so that a
// caller can supply its own (tests supply a release that fails).
#pragma once

#include <cstdint>

#include "loader/module_loader.h"
#include "frame/handler_frame.h"

namespace tarnwick {

struct ModuleApi {
    loader::HMODULE (*LoadLibraryA)(const char* name);
    loader::FARPROC (*GetProcAddress)(loader::HMODULE module, const char* name);
    bool (*FreeLibrary)(loader::HMODULE module);
    uint32_t (*GetLastError)();
};

// The loader of the platform layer.
extern const ModuleApi kPlatformModules;

HandlerResult GetProcessAddressWith(const ModuleApi& api, const Params& params);

}  // namespace tarnwick
