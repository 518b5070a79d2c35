// The batch mode: chosen interfaces run over many files in-process, through
// the same request checks and dispatch as the HTTP API, N files at once on
// worker threads, one JSON line per file.
//
// A line is, in this key order:
//   {"path":P,"size":N,"sha256":H,"schema_version":1,
//    "replies":{"<interface>":{"status":"success"|"error","result":{...}},...},
//    "elapsed_ms":T}
// each reply's "status" and "result" exactly as the HTTP API answers them for
// the same file (without the envelope's "timestamp"), or, for a file that
// cannot be opened or that took longer than --file-timeout:
//   {"path":P,"schema_version":1,"error":TEXT,"elapsed_ms":T}
// Lines are written in the order of the paths (directories walked in byte
// order), so two runs over the same files give the same lines but for
// "elapsed_ms". With --out, a restarted run keeps the complete lines already
// in the file (a cut last line is dropped) and skips their paths.
#pragma once

#include "frame/yara_settings.h"
#include "pe/pe_file_state.h"
#include "server/options.h"

namespace tarnwick {

// The interfaces run when --interfaces is not given.
inline constexpr const char* kDefaultBatchInterfaces =
    "FileBasicInfo,Hashes,ModuleStatus,Section,ImportAll,Export,DebugInfo,RichHeader,Certificates,Anomalies";

// The version of the line's layout, in its "schema_version".
inline constexpr int kBatchSchemaVersion = 1;

// Runs the batch; the process's exit status: 0 when it ran through (whatever
// single files answered), 2 for an interface list, list file or output file
// that cannot be used. Progress goes to standard error when it is a
// terminal, and a summary line at the end. `worker_count` files are worked on at
// once (0: one per processor). Files open with `open_settings`
// (--pe32, --max-file-size), YaraScan runs with `yara`; the --root
// confinement is set by the caller. When a
// worker had to be abandoned in a file that outlived --file-timeout and it
// is still running at the end, the process ends here (std::_Exit) once the
// output is complete.
int RunBatch(const BatchOptions& options, unsigned worker_count, const OpenSettings& open_settings,
             const YaraScanSettings& yara);

}  // namespace tarnwick
