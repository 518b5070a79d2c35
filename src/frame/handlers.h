// The interface handlers, one per interface, each in its own source.
#pragma once

#include <cstdint>

#include "frame/handler_result.h"

namespace tarnwick {

HandlerResult HandleOpen(const Params& params);                   // reports/open_close.cpp
HandlerResult HandleFileBasicInfo(const Params& params);          // reports/file_basic_info.cpp
HandlerResult HandleDosHead(const Params& params);                // reports/dos_head.cpp
HandlerResult HandleNtHead(const Params& params);                 // reports/nt_head.cpp
HandlerResult HandleSection(const Params& params);                // reports/section.cpp
HandlerResult HandleOptionalDataDirectory(const Params& params);  // reports/optional_data_directory.cpp
HandlerResult HandleImportByDll(const Params& params);            // reports/import_by_dll.cpp
HandlerResult HandleImportByName(const Params& params);           // reports/import_by_name.cpp
HandlerResult HandleImportByFunction(const Params& params);       // reports/import_by_function.cpp
HandlerResult HandleImportAll(const Params& params);              // reports/import_all.cpp
HandlerResult HandleExport(const Params& params);                 // reports/export.cpp
HandlerResult HandleFixRelocPage(const Params& params);           // reports/fix_reloc_page.cpp
HandlerResult HandleFixReloc(const Params& params);               // reports/fix_reloc.cpp
HandlerResult HandleResource(const Params& params);               // reports/resource.cpp
HandlerResult HandleVAToFOA(const Params& params);                // convert/va_to_foa.cpp
HandlerResult HandleRVAToFOA(const Params& params);               // convert/rva_to_foa.cpp
HandlerResult HandleFOAToVA(const Params& params);                // convert/foa_to_va.cpp
HandlerResult HandleVAToRVA(const Params& params);                // convert/va_to_rva.cpp
HandlerResult HandleRVAToVA(const Params& params);                // convert/rva_to_va.cpp
HandlerResult HandleHexASCII(const Params& params);               // tools/hex_ascii.cpp
HandlerResult HandleSearchSignature(const Params& params);        // tools/search_signature.cpp
HandlerResult HandleSearchString(const Params& params);           // tools/search_string.cpp
HandlerResult HandleModuleStatus(const Params& params);           // tools/module_status.cpp
HandlerResult HandleGetProcessAddress(const Params& params);      // tools/get_process_address.cpp
HandlerResult HandleDisassembleCode(const Params& params);        // tools/disassemble_code.cpp
HandlerResult HandleAddCalculator(const Params& params);          // tools/calculators.cpp
HandlerResult HandleSubCalculator(const Params& params);          // tools/calculators.cpp
HandlerResult HandleClose(const Params& params);                  // reports/open_close.cpp
// Triage interfaces.
HandlerResult HandleHashes(const Params& params);                 // triage/hashes.cpp
HandlerResult HandleDebugInfo(const Params& params);              // triage/debug_info.cpp
HandlerResult HandleTls(const Params& params);                    // triage/tls.cpp
HandlerResult HandleLoadConfig(const Params& params);             // triage/load_config.cpp
HandlerResult HandleDelayImport(const Params& params);            // triage/delay_import.cpp
HandlerResult HandleRichHeader(const Params& params);             // triage/rich_header.cpp
HandlerResult HandleExceptionTable(const Params& params);         // triage/exception_table.cpp
HandlerResult HandleCertificates(const Params& params);           // triage/certificates.cpp
HandlerResult HandleStrings(const Params& params);                // triage/strings.cpp
HandlerResult HandleAnomalies(const Params& params);              // triage/anomalies.cpp
HandlerResult HandleFileCheck(const Params& params);              // tools/file_check.cpp
// Resource decoding.
HandlerResult HandleVersionInfo(const Params& params);            // triage/version_info.cpp
HandlerResult HandleResourceData(const Params& params);           // triage/resource_data.cpp
HandlerResult HandleStringTable(const Params& params);            // triage/string_table.cpp
HandlerResult HandleDisassemble(const Params& params);            // tools/disassemble.cpp
// .NET metadata.
HandlerResult HandleDotNet(const Params& params);                 // dotnet/dotnet.cpp
HandlerResult HandleDotNetTypes(const Params& params);            // dotnet/dotnet_types.cpp
HandlerResult HandleYaraScan(const Params& params);              // triage/yara_scan.cpp
HandlerResult HandleIdentify(const Params& params);               // identify/identify.cpp
HandlerResult HandleManifest(const Params& params);               // triage/manifest.cpp
HandlerResult HandleIcons(const Params& params);                  // triage/icons.cpp
HandlerResult HandleSimilarityHashes(const Params& params);       // triage/similarity_hashes.cpp

// ResourceData's selection: type, name and language ("*" for any), then
// optionally a stretch of the selected resources' bytes (offset, length).
constexpr size_t kResourceDataSelectParams = 3;
constexpr size_t kResourceDataStretchParams = 5;
constexpr const char* kAnyResourceKey = "*";
constexpr int64_t kMaxResourceStretch = 65536;

// Icons' one parameter, which asks for the cursor groups instead.
constexpr const char* kIconsCursorKind = "cursors";

// Disassemble's bounds: instructions per request, and bytes when the count is in bytes.
constexpr int64_t kMaxDisassembleInstructions = 100000;
constexpr int64_t kMaxDisassembleBytes = 1048576;

}  // namespace tarnwick
