// SimilarityHashes on a 256 MiB file against the commands that compute the
// same digests, in the same run (warm page cache for all):
//   the reply (ssdeep and TLSH of the file; MD5, SHA-1, SHA-256 and ssdeep of
//   its headers and of one section covering nearly all of it)
//   vs  `ssdeep FILE` plus python3-tlsh on the file (the whole-file digests alone)
//   vs  `pehash -a FILE` (the same pieces: file, headers and sections)
#include <cstdio>
#include <fstream>
#include <string>

#include "support/bench_timing.h"
#include "support/command.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

constexpr uint32_t kDataStart = 0x400;
constexpr uint32_t kDataSize = (256u << 20) - kDataStart;

// Headers, then one section of bytes with the mix of runs and varied stretches
// that code and data have (a pseudo-random walk with repeats).
std::string BuildFile() {
    PeBuilder pe;
    pe.AddSection(".data", 0x1000, kDataSize, kDataStart, kDataSize, 0x40000040);
    Bytes bytes = pe.Build();
    bytes.resize(kDataStart + size_t{kDataSize});
    uint32_t state = 2463534242u;
    for (size_t i = kDataStart; i < bytes.size(); ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes[i] = (state & 0x300) ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>(i >> 12);
    }
    return WriteTempFile(bytes, "similarity_256mib.exe");
}

// One run each: a pass over 256 MiB is long enough to time alone, and the
// whole benchmark stays within a few minutes on a shared machine.
constexpr int kRuns = 1;

double ReplyMs(const std::string& path) {
    OpenOnShared(path);
    const std::string body = JsonRequest("SimilarityHashes", {});
    return MedianMs(kRuns, [&] {
        const HttpResponse reply =
            Exchange(SharedServer().port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                     600000);
        if (reply.status != 200) std::printf("unexpected status %d\n", reply.status);
    });
}

double CommandMs(const std::string& command) {
    return MedianMs(kRuns, [&] {
        const CommandResult r = RunCommand(command);
        if (r.status != 0) std::printf("command failed: %s\n%s\n", command.c_str(), r.output.c_str());
    });
}

}  // namespace

int main() {
    const std::string path = BuildFile();
    const std::string quoted = "'" + path + "'";
    RunCommand("cat " + quoted + " > /dev/null");  // the page cache holds the file for every contender
    const double reply = ReplyMs(path);
    const double ssdeep = CommandMs("ssdeep -s " + quoted + " > /dev/null");
    const double tlsh = CommandMs("/usr/bin/python3 -c 'import sys, tlsh; tlsh.hash(open(sys.argv[1], \"rb\").read())' " +
                                  quoted);
    const double pehash = CommandMs("pehash -a " + quoted + " > /dev/null");
    std::printf("SimilarityHashes on 256 MiB (one run each, wall ms)\n");
    std::printf("  SimilarityHashes over HTTP        %9.1f\n", reply);
    std::printf("  ssdeep command                    %9.1f\n", ssdeep);
    std::printf("  python3-tlsh                      %9.1f\n", tlsh);
    std::printf("  ssdeep + tlsh                     %9.1f   ratio SimilarityHashes / (ssdeep + tlsh) = %.2f\n",
                ssdeep + tlsh, reply / (ssdeep + tlsh));
    std::printf("  pehash -a (file, headers, sections) %7.1f   ratio SimilarityHashes / pehash = %.2f\n", pehash,
                reply / pehash);
    return 0;
}
