// Real Windows modules published on the npm registry, fetched in the test
// setup with `npm pack` at pinned versions and checked against their pinned
// sha512 integrity: MSVC-built 32-bit (ia32) Node modules and the ia32 and
// ARM64 builds of 7-Zip's console program from 7zip-bin.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarnwick::test::npm {

struct CorpusFile {
    const char* label;      // a short name for test names
    const char* package;    // name@version
    const char* integrity;  // the registry's sha512 integrity of the tarball
    const char* path;       // the file inside the tarball
};

inline constexpr CorpusFile kBufferUtilIa32 = {
    "bufferutil_ia32", "bufferutil@4.0.9",
    "sha512-WDtdLmJvAuNNPzByAYpRo2rF1Mmradw6gvWsQKf63476DDXmomT9zUiGypLcG4ibIM67vhAj8jJRdbmEws2Aqw==",
    "package/prebuilds/win32-ia32/bufferutil.node"};
inline constexpr CorpusFile kUtf8ValidateIa32 = {
    "utf8_validate_ia32", "utf-8-validate@6.0.5",
    "sha512-EYZR+OpIXp9Y1eG1iueg8KRsY8TuT8VNgnanZ0uA3STqhHQTLwbl+WX76/9X5OY12yQubymBpaBSmMPkSTQcKA==",
    "package/prebuilds/win32-ia32/utf-8-validate.node"};
inline constexpr const char* k7zipBin = "7zip-bin@5.2.0";
inline constexpr const char* k7zipBinIntegrity =
    "sha512-ukTPVhqG4jNzMro2qA9HSCSSVJN3aN7tlb+hfqYCt3ER0yWroeA2VR38MNrOHLQ/cVj+DaIMad0kFCtWWowh/A==";
inline constexpr CorpusFile k7zaIa32 = {"sevenza_ia32", k7zipBin, k7zipBinIntegrity, "package/win/ia32/7za.exe"};
inline constexpr CorpusFile k7zaArm64 = {"sevenza_arm64", k7zipBin, k7zipBinIntegrity, "package/win/arm64/7za.exe"};

// The MSVC-built 32-bit modules.
inline const std::vector<CorpusFile> kIa32Modules = {kBufferUtilIa32, kUtf8ValidateIa32, k7zaIa32};

struct Fetched {
    std::optional<std::string> path;  // the file on disk, when it was fetched and its tarball is the pinned one
    std::string problem;              // why not, otherwise
    bool unreachable = false;         // the registry could not be reached (the test skips)
};

// `file` fetched into TempDir()/npm (once per test program and package).
Fetched Fetch(const CorpusFile& file);

}  // namespace tarnwick::test::npm
