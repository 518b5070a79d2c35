// Request parsing and interface dispatch.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "frame/handler_result.h"

namespace tarnwick {

enum InterfaceType : int32_t {
    kRejected = 0,
    kOpen = 1,
    kFileBasicInfo,
    kDosHead,
    kNtHead,
    kSection,
    kOptionalDataDirectory,
    kImportByDll,
    kImportByName,
    kImportByFunction,
    kImportAll,
    kExport,
    kFixRelocPage,
    kFixReloc,
    kResource,
    kVAToFOA,
    kRVAToFOA,
    kFOAToVA,
    kVAToRVA,
    kRVAToVA,
    kHexASCII,
    kSearchSignature,
    kSearchString,
    kModuleStatus,
    kGetProcessAddress,
    kDisassembleCode,
    kAddCalculator,
    kSubCalculator,
    kClose = 28,
    // Triage interfaces.
    kHashes = 29,
    kDebugInfo,
    kTls,
    kLoadConfig,
    kDelayImport,
    kRichHeader,
    kExceptionTable = 35,
    kCertificates = 36,
    kStrings = 37,
    kAnomalies = 38,
    // What lies at a path, for the clients' reason under a failed Open.
    kFileCheck = 39,
    // Resource decoding.
    kVersionInfo = 40,
    kResourceData = 41,
    kStringTable = 42,
    // Code reading.
    kDisassemble = 43,
    // .NET metadata.
    kDotNet = 44,
    kDotNetTypes = 45,
    // YARA rules over the opened file.
    kYaraScan = 46,
    // Identification.
    kIdentify = 47,
    // Decoded resources.
    kManifest = 48,
    kIcons = 49,
    // Similarity digests.
    kSimilarityHashes = 50,
    // .NET metadata, continued.
    kDotNetReferences = 51,
    kDotNetStrings = 52,
    kDotNetResources = 53,
    kLastInterface = kDotNetResources,
};

struct ParsedRequest {
    int32_t type = kRejected;
    // The string parameters after rewriting; for a request rejected by a
    // parameter check, the check's message alone.
    std::vector<std::string> params;
};

// The interface name of a type (1 to kLastInterface), or null.
const char* InterfaceName(int32_t type);

// Checks the request body and the parameters of its interface.
ParsedRequest ParseRequest(const cJSON* body);

// Whether the interface of `type` reads or changes the opened file (all but
// GetProcessAddress, the calculators and FileCheck).
bool UsesOpenedFile(int32_t type);

// Calls the handler of an accepted request. A handler that uses the opened
// file needs its session's file bound (SessionTable::Run does that).
HandlerResult Dispatch(const ParsedRequest& request);

// The reply's "result" text of a handler's outcome: the text it wrote, or
// its tree printed; an empty text when it has neither, nothing when the tree
// cannot be printed. Takes the text out of `outcome`; throws std::bad_alloc.
std::optional<JsonText> ResultText(HandlerResult& outcome);

}  // namespace tarnwick
