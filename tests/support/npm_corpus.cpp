/*
 * Fetches pinned npm packages for tests and returns paths to files inside them. A package is
 * downloaded with npm pack, checked against its expected SHA-512 digest and only then unpacked
 * below the temporary folder. Results are remembered per package for the life of the process, so
 * several files of one package cost one download.
 */
#include "support/npm_corpus.h"

#include <filesystem>
#include <map>

#include "support/command.h"
#include "support/pe_builder.h"

namespace tarnwick::test::npm {
namespace {

// The tarball's folder of `package`, unpacked; or why not.
Fetched Unpack(const std::string& package, const std::string& integrity) {
    const std::string dir = TempDir() + "/npm/" + package;
    std::filesystem::create_directories(dir);
    // --prefer-offline answers from npm's cache when the tarball was fetched before.
    const CommandResult packed =
        RunCommand("cd '" + dir + "' && npm pack --prefer-offline --loglevel=error --no-fund --no-audit '" + package + "' 2>&1");
    const std::vector<std::string> lines = Lines(packed.output);
    if (packed.status != 0 || lines.empty()) {
        // These are name lookup and connection errors. They set the last field so a caller can
        // tell a missing network from a real failure.
        const bool unreachable = packed.output.find("ENOTFOUND") != std::string::npos ||
                                 packed.output.find("EAI_AGAIN") != std::string::npos ||
                                 packed.output.find("ECONNREFUSED") != std::string::npos ||
                                 packed.output.find("ETIMEDOUT") != std::string::npos ||
                                 packed.output.find("ENETUNREACH") != std::string::npos;
        return {std::nullopt, "npm pack " + package + " failed:\n" + packed.output, unreachable};
    }
    // npm pack prints the tarball's file name as its last line of output.
    const std::string tarball = dir + "/" + lines.back();
    // npm integrity strings are "sha512-" plus base64. The 88 characters would wrap at 76 by
    // default, so -w0 keeps them on one line for the comparison.
    const CommandResult digest = RunCommand("openssl dgst -sha512 -binary '" + tarball + "' | base64 -w0");
    if (digest.status != 0 || "sha512-" + digest.output != integrity)
        return {std::nullopt, package + " is not the pinned tarball: sha512-" + digest.output, false};
    const CommandResult unpacked = RunCommand("tar xzf '" + tarball + "' -C '" + dir + "' 2>&1");
    if (unpacked.status != 0) return {std::nullopt, "unpacking " + tarball + " failed:\n" + unpacked.output, false};
    return {dir, "", false};
}

}  // namespace

Fetched Fetch(const CorpusFile& file) {
    // Failures are kept as well, so a package that could not be fetched is not tried again. The
    // key is the package alone: files of one package must carry the same integrity, as only the
    // first one's is checked.
    static std::map<std::string, Fetched> unpacked;
    auto found = unpacked.find(file.package);
    if (found == unpacked.end()) found = unpacked.emplace(file.package, Unpack(file.package, file.integrity)).first;
    // A copy, so the cached entry stays the bare folder; appending to it in place would stack the
    // second file's path onto the first's.
    Fetched fetched = found->second;
    // The archive is unpacked without stripping folders, so file.path has to include the tarball's
    // own top folder.
    if (fetched.path) fetched.path = *fetched.path + "/" + file.path;
    return fetched;
}

}  // namespace tarnwick::test::npm
