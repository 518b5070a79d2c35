// The anomaly scan: header and layout properties that are rare in files made
// by ordinary tool chains and common in packed, patched or hand-made ones.
// Each finding has a fixed code, severity and description (the table in
// anomaly_scan.cpp) and a detail text naming what was found.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "pe/pe_file_state.h"

namespace tarnwick {

enum class Anomaly {
    kEntryPointOutsideSections,
    kEntryPointInWritableSection,
    kEntryPointInLastSection,
    kWritableExecutableSection,
    kHighEntropySection,
    kExecutableSectionWithoutRawData,
    kChecksumMismatch,
    kTlsCallbacks,
    kOverlay,
    kTimeStampZero,
    kTimeStampInFuture,
    kCertificateDigestMismatch,
    kFewImports,
    kSizeOfImageInconsistent,
    kSizeOfHeadersInconsistent,
    kImportTableOutsideSections,
    kExportTableOutsideSections,
    kMachineWidthMismatch,
    kPe32WithoutMitigations,
    kDotNetNativeEntryPoint,
    kDotNetProcessMemoryPInvoke,
    kDotNetHighEntropyResource,
    kResourceHoldsExecutable,
    kResourceHoldsArchive,
    kManifestRequestsAdministrator,
    kVendorVersionInfoUnsigned,
    kPackerDetected,
    kProtectorDetected,
    kInstallerOverlayForeign,
};

struct AnomalyText {
    Anomaly anomaly;
    const char* code;
    const char* severity;  // "info", "warning" or "high"
    const char* description;
};
const AnomalyText& TextOf(Anomaly anomaly);

struct Finding {
    Anomaly anomaly;
    std::string detail;
    // The table's severity lowered to "info" for this file; the detail says why.
    bool lowered = false;
};
// The severity of one finding: the table's, or "info" when lowered.
const char* SeverityOf(const Finding& finding);

struct AnomalyScan {
    std::vector<Finding> findings;
    // Sections whose entropy was left unmeasured by the file's bound on
    // section passes (overlapping raw data; see BoundedRangeMeasure).
    uint64_t unmeasured_sections = 0;
};

// Runs every check over the opened file, in the order of the table; `now` is
// the current time in seconds since 1970 (for time stamps in the future).
// Throws OutsideFile when the file or optional header runs past the end of
// the file; every other structure a check needs that lies outside the file
// makes that check find nothing. Stops with LimitExceeded once `cancelled`
// (the request's flag, may be null) is set.
AnomalyScan ScanAnomalies(const PeFileState& file, int64_t now, const std::atomic<bool>* cancelled);

}  // namespace tarnwick
