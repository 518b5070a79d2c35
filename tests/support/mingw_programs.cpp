/*
 * Writes the embedded sources into a folder and runs the cross compilers there through shell
 * commands. The two bulk builders describe their work as ordered steps, and the first failing step
 * ends the run, because later steps may link against libraries that earlier ones made. The
 * resource builder takes a script from the caller instead and runs one combined command. Tool
 * output is gathered in a log, and a command's exit status alone decides success.
 */
#include "support/command.h"
#include "support/mingw_programs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <utility>

namespace tarnwick::test::mingw {
namespace {

// Runs `command` in `dir`; appends its output to `log`; true on status 0.
bool Run(const std::string& dir, const std::string& command, std::string& log) {
    // The cd takes effect in the command's own shell, so the test process keeps its working
    // directory and the commands can use bare file names.
    const CommandResult result = RunCommand("cd '" + dir + "' && " + command + " 2>&1");
    // Appended on success too, so warnings from earlier steps stand ahead of the error that
    // stopped a build.
    log += result.output;
    return result.status == 0;
}

using Step = std::pair<const char*, std::string>;  // the program, the command that builds it

// Runs the steps in order; stops at the first that fails.
BuildResult RunSteps(const std::string& dir, std::span<const Step> steps) {
    BuildResult result;
    result.ok = true;
    for (const auto& [file, command] : steps) {
        if (!Run(dir, command, result.log)) {
            result.ok = false;
            return result;
        }
        // Reached only after the command succeeded, so after a failure `files` still names the
        // programs finished before it.
        result.files.push_back(file);
    }
    return result;
}

}  // namespace

// `dir` must exist already, since it is not created here. The sources go in first because steps
// share them: fixture.def serves both fixture.dll and delay.exe.
BuildResult BuildAll(const std::string& dir) {
    const std::pair<const char*, const char*> sources[] = {
        {"hello.c", kHelloSource},          {"lib.c", kLibrarySource},
        {"fixture.c", kFixtureDllSource},   {"fixture.def", kFixtureDef},
        {"user.c", kUserSource},            {"resources.rc", kResourceScript},
        {"resources.c", kResourceDllSource}, {"tls.c", kTlsSource},
        {"ws2_32.def", kWinsockDef},        {"oleaut32.def", kOleAutomationDef},
        {"sockets.c", kSocketsSource},      {"delay.c", kDelaySource},
        {"loadcfg.c", kLoadConfigSource},
    };
    // Each temporary stream is closed at the end of its statement, so the files are complete
    // before a compiler reads them.
    for (const auto& [name, text] : sources) std::ofstream(dir + "/" + name) << text;

    const std::string gcc = "x86_64-w64-mingw32-gcc";
    const std::string dlltool = "x86_64-w64-mingw32-dlltool";
    // clang with the mingw-w64 headers and libraries and the LLVM linker.
    const std::string clang = "clang --target=x86_64-w64-mingw32 -fuse-ld=lld -L\"$(dirname \"$(" + gcc +
                              " -print-libgcc-file-name)\")\"";
    // Order matters for user.exe, which links with -lfixture and needs the libfixture.a that the
    // fixture.dll step makes with dlltool. The sockets and delay-load steps create their own
    // import libraries first, joined with && so that a failed dlltool stops the link. The nested
    // $(...) in the clang commands is expanded by the shell at run time and adds gcc's own library
    // folder to the search path.
    const Step steps[] = {
        {"hello.exe", gcc + " -O1 -o hello.exe hello.c"},
        {"lib.dll", gcc + " -O1 -shared -o lib.dll lib.c"},
        {"fixture.dll", gcc + " -shared -o fixture.dll fixture.c fixture.def && " + dlltool +
                            " -d fixture.def -l libfixture.a -D fixture.dll"},
        {"user.exe", gcc + " -o user.exe user.c -L. -lfixture"},
        {"resources.dll", "x86_64-w64-mingw32-windres resources.rc -O coff -o resources_res.o && " + gcc +
                              " -shared -o resources.dll resources.c resources_res.o"},
        {"tls.exe", gcc + " -O1 -Wl,--build-id -o tls.exe tls.c"},
        {"sockets.exe", dlltool + " -d ws2_32.def -l libws2_ordinals.a && " + dlltool +
                            " -d oleaut32.def -l liboleaut_ordinals.a && " + gcc +
                            " -o sockets.exe sockets.c -L. -lws2_ordinals -loleaut_ordinals"},
        {"delay.exe", "llvm-dlltool -m i386:x86-64 -d fixture.def -l libfixture_short.a && " + clang +
                          " -o delay.exe delay.c -L. -lfixture_short -Wl,-Xlink=-delayload:fixture.dll"},
        {"loadcfg.exe", clang + " -o loadcfg.exe loadcfg.c"},
    };
    return RunSteps(dir, steps);
}

// Can share a folder with BuildAll: the common sources have the same text, and the outputs and
// import libraries carry a 32 suffix. The load configuration source differs between the two
// builds, hence its separate file name. As there, `dir` must exist.
BuildResult BuildAll32(const std::string& dir) {
    const std::pair<const char*, const char*> sources[] = {
        {"hello.c", kHelloSource},     {"fixture.c", kFixtureDllSource}, {"fixture.def", kFixtureDef},
        {"user.c", kUserSource},       {"tls.c", kTlsSource},            {"ws2_32.def", kWinsockDef},
        {"oleaut32.def", kOleAutomationDef}, {"sockets.c", kSocketsSource}, {"loadcfg32.c", kLoadConfig32Source},
    };
    for (const auto& [name, text] : sources) std::ofstream(dir + "/" + name) << text;

    const std::string gcc = "i686-w64-mingw32-gcc";
    const std::string dlltool = "i686-w64-mingw32-dlltool -k";
    const std::string clang = "clang --target=i686-w64-mingw32 -fuse-ld=lld -L\"$(dirname \"$(" + gcc +
                              " -print-libgcc-file-name)\")\"";
    // fixture.def names fixture.dll as its library, so -D fixture32.dll is needed to make
    // user32.exe import from the DLL actually built here. That step has to come before user32.exe,
    // which links against libfixture32.a.
    const Step steps[] = {
        {"hello32.exe", gcc + " -O1 -o hello32.exe hello.c"},
        {"fixture32.dll", gcc + " -shared -o fixture32.dll fixture.c fixture.def && " + dlltool +
                              " -d fixture.def -l libfixture32.a -D fixture32.dll"},
        {"user32.exe", gcc + " -o user32.exe user.c -L. -lfixture32"},
        {"tls32.exe", gcc + " -O1 -Wl,--build-id -o tls32.exe tls.c"},
        {"sockets32.exe", dlltool + " -d ws2_32.def -l libws2_ordinals32.a && " + dlltool +
                              " -d oleaut32.def -l liboleaut_ordinals32.a && " + gcc +
                              " -o sockets32.exe sockets.c -L. -lws2_ordinals32 -loleaut_ordinals32"},
        {"loadcfg32.exe", clang + " -o loadcfg32.exe loadcfg32.c"},
    };
    return RunSteps(dir, steps);
}

std::string BuildWithResources(const std::string& dir, const std::string& stem, const std::string& script,
                               const std::vector<NamedBytes>& files, bool dll) {
    std::filesystem::create_directories(dir);
    // Written before windres runs, since the script may refer to these files by name. They are
    // std::string values streamed by length, so zero bytes inside them are kept.
    for (const NamedBytes& file : files) std::ofstream(dir + "/" + file.name, std::ios::binary) << file.bytes;
    std::ofstream(dir + "/" + stem + ".rc") << script;
    // The linker needs some program code beside the resources: an executable must have a main,
    // while a DLL gets by with one variable.
    std::ofstream(dir + "/" + stem + ".c") << (dll ? "int value;\n" : "int main(void) { return 0; }\n");
    const std::string output = stem + (dll ? ".dll" : ".exe");
    std::string log;
    // windres turns the script into a COFF object, which gcc then links like any other. For stem
    // "icons" and a DLL this makes icons_res.o, then icons.dll.
    const bool built = Run(dir,
                           "x86_64-w64-mingw32-windres " + stem + ".rc -O coff -o " + stem + "_res.o && " +
                               "x86_64-w64-mingw32-gcc" + (dll ? " -shared" : "") + " -o " + output + " " + stem +
                               ".c " + stem + "_res.o",
                           log);
    // The log is dropped here; an empty string is the caller's sole sign of failure.
    return built ? dir + "/" + output : std::string();
}

}  // namespace tarnwick::test::mingw
