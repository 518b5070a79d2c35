// Hashes on a 1 GiB file against `openssl dgst -md5` of the same file (page
// cache warm), in the same run, best of three each: the ratio's goal is at
// most 1.3. Two shapes of the same random bytes: a small section and an
// overlay holding nearly all the file (the file's digests, checksum and the
// overlay's entropy dominate), and one section holding nearly all the file
// (its MD5, SHA-256 and entropy come on top: the same bytes digested twice).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/bench_timing.h"
#include "support/command.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick::test;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kFileBytes = 1024 * kMiB;
constexpr uint32_t kDataStart = 0x400;
constexpr uint32_t kSmallSection = 0x10000;
constexpr int kRuns = 3;

// The first kDataStart bytes: headers with one section of `section_size` raw bytes at kDataStart.
Bytes Headers(uint32_t section_size) {
    PeBuilder pe;
    pe.AddSection(".data", 0x1000, section_size, kDataStart, section_size, 0xC0000040);
    Bytes header = pe.Build();
    header.resize(kDataStart);
    return header;
}

std::string WriteLargeFile() {
    const std::string path = WriteTempFile(Headers(kSmallSection), "hashes_large.exe");
    AppendRandomBytes(path, kDataStart, kFileBytes, 7);
    return path;
}

void RewriteHeaders(const std::string& path, const Bytes& header) {
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
}

// A request with a generous timeout (1 GiB on a busy machine).
HttpResponse LongCall(const std::string& interface, const std::vector<std::string>& params) {
    const std::string body = JsonRequest(interface, params);
    return Exchange(SharedServer().port(), "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
                    600000);
}

double HashesMs(const std::string& path) {
    if (LongCall("Open", {ServerPath(path)}).status != 200) std::exit(1);
    return BestMs(kRuns, [] {
        const HttpResponse reply = LongCall("Hashes", {});
        if (reply.status != 200) std::printf("unexpected status %d\n", reply.status);
    });
}

}  // namespace

int main() {
    const std::string path = WriteLargeFile();
    const std::string md5_command = "openssl dgst -md5 '" + path + "' > /dev/null";
    RunCommand(md5_command);  // the page cache warm
    const double openssl = BestMs(kRuns, [&] { RunCommand(md5_command); });
    const double overlay = HashesMs(path);
    RewriteHeaders(path, Headers(static_cast<uint32_t>(kFileBytes - kDataStart)));
    const double section = HashesMs(path);
    std::printf("Hashes on 1 GiB (best of %d, wall ms)\n", kRuns);
    std::printf("  openssl dgst -md5                 %9.1f\n", openssl);
    std::printf("  Hashes, 64 KiB section + overlay  %9.1f   ratio %.2f (goal <= 1.3)\n", overlay, overlay / openssl);
    std::printf("  Hashes, one 1 GiB section         %9.1f   ratio %.2f\n", section, section / openssl);
    std::remove(path.c_str());
    return 0;
}
