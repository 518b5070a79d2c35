// DotNet: assemblies compiled by mcs (AnyCPU PE32, x64 PE32+, strong-name
// signed) cross-checked with monodis, sn and yara's dotnet module; Mono's
// own class libraries; and byte-built metadata of hostile shapes, each
// answered with its reason.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/command.h"
#include "support/pe_builder.h"
#include "support/server_process.h"

using namespace tarnwick;
using namespace tarnwick::test;

namespace {

// Many expectations below count on the order of these declarations. With <Module> as row 1, Outer
// is TypeDef row 2, Inner row 3, Box row 4 and Program row 5, and in Outer the P/Invoke is method
// 1 and Decrypt method 2, counted from zero. The two string literals are expected in the order
// Decrypt, Main. Adding or moving a member means checking the indexes and counts in the tests
// again.
constexpr const char* kSource = R"(using System;
using System.Runtime.InteropServices;
using System.Collections.Generic;
[assembly: System.Reflection.AssemblyVersion("1.2.3.4")]
[assembly: Guid("6f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0")]
namespace Tarnwick.Sample {
  public class Outer {
    public class Inner { public int Value; }
    [DllImport("kernel32.dll", EntryPoint = "VirtualAlloc")]
    public static extern IntPtr Alloc(IntPtr address, UIntPtr size, uint type, uint protect);
    public static string Decrypt(byte[] data, int key) { return "secret user string"; }
  }
  public class Box<T> { public T Item; public List<T> Items; }
  public static class Program {
    public static int Main(string[] args) { Console.WriteLine("hello"); return new Box<int>().Item; }
  }
}
)";

// The assemblies, compiled once per test program; empty when mcs failed.
struct Assemblies {
    // On failure error holds what the commands printed, and the tests show it when they assert
    // that a path is not empty.
    std::string any_cpu, x64, signed_dll, error;
};

// Bytes of near-maximal entropy (xorshift), the same on every run.
std::string NoiseBytes(size_t size) {
    std::string bytes(size, '\0');
    // The start value must not be zero: xorshift maps zero to zero, and the bytes would then all
    // be equal.
    uint32_t state = 0x9E3779B9;
    for (char& c : bytes) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Takes the top 8 bits of each 32-bit state as the next byte.
        c = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The first caller pays for the build and later ones get the same result, also when it failed. The
// x64 build embeds the noise bytes and the AnyCPU build the short text, a difference on which the
// Anomalies test rests.
const Assemblies& Compiled() {
    static const Assemblies built = [] {
        Assemblies a;
        const std::string dir = TempDir() + "/dotnet";
        std::filesystem::create_directories(dir);
        // Each of these streams is a temporary that closes at the end of its statement, so the
        // content is on disk before the compiler starts.
        std::ofstream(dir + "/sample.cs") << kSource;
        std::ofstream(dir + "/payload.txt") << "embedded resource bytes";
        std::ofstream(dir + "/packed.bin", std::ios::binary) << NoiseBytes(4096);
        // The steps are joined with &&, so one failing step makes the whole status non-zero. The
        // key must be created before the last step, which signs with it. Each step redirects its
        // own error output, because a redirection applies to one command of the chain only.
        const CommandResult result = RunCommand(
            "cd '" + dir + "' && mcs -out:anycpu.exe -resource:payload.txt,Tarnwick.Payload sample.cs 2>&1 && "
            "mcs -platform:x64 -out:x64.exe -resource:packed.bin,Tarnwick.Packed sample.cs 2>&1 && sn -q -k key.snk 2>&1 && "
            "mcs -target:library -keyfile:key.snk -out:signed.dll sample.cs 2>&1");
        if (result.status != 0) {
            // Returns before any path is set, so a partly finished build is not used.
            a.error = result.output;
            return a;
        }
        a.any_cpu = dir + "/anycpu.exe";
        a.x64 = dir + "/x64.exe";
        a.signed_dll = dir + "/signed.dll";
        return a;
    }();
    return built;
}

// A server of its own with the --pe32 option, started on first use and kept for the rest of the
// test program. It is shared by all tests here, and so is the file it has open, which is why Reply
// opens its file anew each time.
ServerProcess& Pe32Server() {
    static ServerProcess server({"--pe32"});
    return server;
}

// One opened file, one call and the parsed answer. The constructor does the requests, and the
// accessors then read below root, the object that holds the result of the chosen interface.
// Lookups that fail give a marker value instead of a crash, so a comparison fails with a readable
// text.
struct Reply {
    cJSON* json = nullptr;
    std::string body;
    std::string root = "result.dotnet_info.";
    // Open has to come before the call, since the call works on the file the server has open. The
    // check is an EXPECT because the ASSERT macros return from the function, which a constructor
    // does not allow; after a failed Open the call is therefore still made.
    explicit Reply(const std::string& path, const std::string& interface = "DotNet",
                   const std::vector<std::string>& params = {}) {
        EXPECT_EQ(Pe32Server().Call("Open", {path}).status, 200) << path;
        body = Pe32Server().Call(interface, params).body;
        json = cJSON_Parse(body.c_str());
        // Maps an interface to the key of its result object. Names not listed keep the default
        // root, so a test of another interface has to add its key here before At can find
        // anything.
        const std::map<std::string, std::string> roots = {{"DotNetTypes", "dotnet_types"},
                                                          {"DotNetReferences", "dotnet_references"},
                                                          {"DotNetStrings", "dotnet_strings"},
                                                          {"DotNetResources", "dotnet_resources"},
                                                          {"Anomalies", "anomalies_info"}};
        if (const auto found = roots.find(interface); found != roots.end()) root = "result." + found->second + ".";
    }
    ~Reply() { cJSON_Delete(json); }
    // The object owns the parsed tree and frees it in the destructor, so a copy would free it a
    // second time.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // The pointer belongs to the tree and is valid only while this Reply lives.
    const cJSON* At(const std::string& path) const { return FindPath(json, root + path); }
    // A field of another type counts as missing too, so a number read through Text gives the
    // marker and not its digits.
    std::string Text(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsString(item) ? item->valuestring : "<missing " + path + ">";
    }
    // Gives -1 for a missing or non-numeric field. Values come back as double, so integers above
    // 2^53 can be rounded.
    double Number(const std::string& path) const {
        const cJSON* item = At(path);
        return cJSON_IsNumber(item) ? item->valuedouble : -1;
    }
    // An error lies beside the result objects and not below root, so the path is fixed. The tests
    // compare this with an empty text first, before they read fields that exist only on success.
    std::string Error() const {
        const cJSON* item = FindPath(json, "result.error");
        return cJSON_IsString(item) ? item->valuestring : "";
    }
    // "name version" of every AssemblyRef, in table order.
    std::vector<std::string> AssemblyRefs() const {
        // A reply without the list gives an empty vector, and the comparison with the other tool
        // then shows the difference.
        std::vector<std::string> refs;
        for (const cJSON* r = At("assembly_refs") ? At("assembly_refs")->child : nullptr; r; r = r->next)
            refs.push_back(std::string(cJSON_GetObjectItem(r, "name")->valuestring) + " " +
                           cJSON_GetObjectItem(r, "version")->valuestring);
        return refs;
    }
    // Every type's full name, and every method as "type::signature", in table order.
    std::vector<std::string> TypeNames() const {
        std::vector<std::string> names;
        for (const cJSON* t = At("types") ? At("types")->child : nullptr; t; t = t->next)
            names.push_back(cJSON_GetObjectItem(t, "full_name")->valuestring);
        return names;
    }
    // Joins the lists of all types into one, holding the signatures alone. This gives the flat
    // shape of monodis --method, which also goes through the methods in row order.
    std::vector<std::string> Methods() const {
        std::vector<std::string> methods;
        for (const cJSON* t = At("types") ? At("types")->child : nullptr; t; t = t->next)
            for (const cJSON* m = cJSON_GetObjectItem(t, "methods")->child; m; m = m->next)
                methods.push_back(cJSON_GetObjectItem(m, "signature")->valuestring);
        return methods;
    }
    // One text field of every element of a list, in order.
    std::vector<std::string> Column(const std::string& list, const std::string& key) const {
        // Numbers become decimal text and a missing field becomes a marker, so there is one entry
        // for each element. Columns taken from the same list can therefore be read side by side by
        // one index.
        std::vector<std::string> values;
        for (const cJSON* e = At(list) ? At(list)->child : nullptr; e; e = e->next) {
            const cJSON* item = cJSON_GetObjectItem(e, key.c_str());
            values.push_back(cJSON_IsString(item) ? item->valuestring
                             : cJSON_IsNumber(item) ? std::to_string(static_cast<uint64_t>(item->valuedouble))
                                                    : "<missing " + key + ">");
        }
        return values;
    }
    // A table that is not listed counts as 0 rows, which equals the count MonodisRows returns when
    // it finds no row line.
    double Rows(const std::string& table) const {
        for (const cJSON* t = At("tables.row_counts") ? At("tables.row_counts")->child : nullptr; t; t = t->next)
            if (table == cJSON_GetObjectItem(t, "name")->valuestring) return cJSON_GetObjectItem(t, "rows")->valuedouble;
        return 0;
    }
};

// monodis --assemblyref: "name version" per reference.
std::vector<std::string> MonodisAssemblyRefs(const std::string& path) {
    std::vector<std::string> refs;
    // A reference spans several lines: the numbered one carries the version and a later indented
    // one the name. The version is kept until the name line completes the pair.
    std::string version;
    const std::regex version_line(R"(^\d+: Version=(\S+)$)"), name_line(R"(^\s+Name=(.*)$)");
    for (const std::string& line : Lines(RunCommand("monodis --assemblyref '" + path + "'").output)) {
        std::smatch m;
        if (std::regex_match(line, m, version_line)) version = m[1];
        if (std::regex_match(line, m, name_line)) refs.push_back(std::string(m[1]) + " " + version);
    }
    return refs;
}

// A "Key: value" line of monodis --assembly.
std::string MonodisAssembly(const std::string& path, const std::string& key) {
    for (const std::string& line : Lines(RunCommand("monodis --assembly '" + path + "'").output))
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            // If only blanks follow the key, the search returns npos and erase removes everything,
            // leaving an empty value.
            value.erase(0, value.find_first_not_of(' '));
            return value;
        }
    return "<no " + key + ">";
}

// The number of rows monodis lists for a table ("Typedef Table", "Typeref Table", ...).
size_t MonodisRows(const std::string& option, const std::string& path) {
    // Only lines that start with a number and a colon are rows; headings do not match and are not
    // counted.
    size_t rows = 0;
    const std::regex row(R"(^\d+: .*)");
    for (const std::string& line : Lines(RunCommand("monodis " + option + " '" + path + "'").output))
        if (std::regex_match(line, row)) ++rows;
    return rows;
}

// monodis --typedef's type names in table order ("(null)" is <Module>).
std::vector<std::string> MonodisTypeNames(const std::string& path) {
    std::vector<std::string> names;
    const std::regex row(R"(^\d+: (.*) \(flist=.*$)");
    for (const std::string& line : Lines(RunCommand("monodis --typedef '" + path + "'").output)) {
        std::smatch m;
        if (std::regex_match(line, m, row)) names.push_back(m[1] == "(null)" ? "<Module>" : std::string(m[1]));
    }
    return names;
}

// monodis --method's signatures of methods whose types are all built in,
// as "ret name(type, type)": calling convention and parameter names left
// out, "unsigned intN" written "uintN".
std::vector<std::string> MonodisMethods(const std::string& path) {
    std::vector<std::string> methods;
    // The groups are the return type, the method name without its optional quotes, and the
    // parameter list. Lines with another calling convention than default do not match and are left
    // out, so this list is complete only for files without such methods.
    const std::regex row(R"(^\d+: (?:instance )?default (.*?) '?([^' ]+)'? \((.*)\)  \(param: .*$)");
    for (const std::string& line : Lines(RunCommand("monodis --method '" + path + "'").output)) {
        std::smatch m;
        if (!std::regex_match(line, m, row)) continue;
        std::string params;
        const std::string list = m[3];
        // Splits at comma and blank, then cuts each parameter at its last blank, where the name
        // begins. From "unsigned int8[] data, int32 key" it keeps "unsigned int8[]" and "int32",
        // and the replacement below turns the first into "uint8[]". For the last parameter the
        // search finds nothing, so the end is the list's size, and adding 2 ends the loop.
        for (size_t at = 0; at < list.size();) {
            const size_t end = std::min(list.find(", ", at), list.size());
            const std::string param = list.substr(at, end - at);
            params += (params.empty() ? "" : ", ") + param.substr(0, param.rfind(' '));
            at = end + 2;
        }
        methods.push_back(std::regex_replace(std::string(m[1]) + " " + std::string(m[2]) + "(" + params + ")",
                                             std::regex("unsigned int"), "uint"));
    }
    return methods;
}

// The TypeRef hash from monodis --typeref's "[scope]Namespace.Name" lines
// (top-level types; a nested TypeRef has no namespace), computed by Python.
std::string TypeRefHashOf(const std::string& path) {
    // Computes the expected hash apart from the server. "[mscorlib]System.Console" becomes
    // "System-Console", and a nested "A.Outer/Inner" becomes "-Inner". The pairs are sorted by
    // namespace and then name, ignoring case, with punctuation before digits and digits before
    // letters, and joined by commas for SHA-256. The order is part of the hash, so plain byte
    // order would give another digest.
    const std::string script = TempDir() + "/typeref_hash.py";
    std::ofstream(script) << R"(import hashlib, re, subprocess, sys
out = subprocess.run(["monodis", "--typeref", sys.argv[1]], capture_output=True, text=True).stdout
names = []
for line in out.splitlines():
    m = re.match(r"^\d+: \[[^\]]*\](.*)$", line)
    if not m: continue
    full = m.group(1)
    if "/" in full: names.append(("", full.rsplit("/", 1)[1]))
    elif "." in full: names.append(tuple(full.rsplit(".", 1)))
    else: names.append(("", full))
punct = " _-,;:!?.'\"()[]{}@*/\\&#%`^+<=>|~$"
def key(text):
    out = []
    for c in text.lower():
        if c.isalpha(): out.append(0x200 + ord(c))
        elif c.isdigit(): out.append(0x100 + ord(c))
        else: out.append(punct.index(c) if c in punct else 0x300 + ord(c))
    return out
names.sort(key=lambda n: (key(n[0]), key(n[1])))
print(hashlib.sha256(",".join(ns + "-" + n for ns, n in names).encode()).hexdigest())
)";
    const std::vector<std::string> lines = Lines(RunCommand("/usr/bin/python3 " + script + " '" + path + "'").output);
    // If the script prints nothing, the empty text makes the comparison fail instead of reading
    // past the list.
    return lines.empty() ? "" : lines[0];
}

// yara's dotnet module data as "path = value" lines (indented names joined by ".").
std::map<std::string, std::string> YaraDotnet(const std::string& path) {
    // The rule has the condition true, so it holds for any file; it is there to make yara load the
    // module, whose data -D then prints.
    const std::string rule = TempDir() + "/dotnet.yar";
    std::ofstream(rule) << "import \"dotnet\"\nrule dump { condition: true }\n";
    std::map<std::string, std::string> values;
    std::vector<std::string> stack;
    for (const std::string& line : Lines(RunCommand("yara -D '" + rule + "' '" + path + "'").output)) {
        const size_t depth = line.find_first_not_of('\t');
        // Lines without a leading tab are not fields of the module.
        if (depth == std::string::npos || depth == 0) continue;
        std::string text = line.substr(depth);
        const size_t eq = text.find(" = ");
        // The count of tabs is the depth, so names at this depth or below it no longer apply. For
        // the lines "streams", "[0]" and name = "#~" at depths 1, 2 and 3 the stack grows to two
        // names, and the value is stored under "streams.[0].name".
        stack.resize(depth - 1);
        if (eq == std::string::npos) {
            // A line without a value opens a structure or a list element, and its name is a prefix
            // for the deeper lines that follow.
            stack.push_back(text);
            continue;
        }
        std::string key;
        for (const std::string& part : stack) key += part + ".";
        std::string value = text.substr(eq + 3);
        // Only the outer quotes go. Escapes such as \x00 stay as yara wrote them, and the user
        // string comparison depends on that.
        if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
        values[key + text.substr(0, eq)] = value;
    }
    return values;
}

TEST(DotNet, CompiledAssemblyAgreesWithMonodisAndYara) {
    const Assemblies& a = Compiled();
    // Ends the test here when the build failed, because what follows would open an empty path.
    ASSERT_FALSE(a.any_cpu.empty()) << "mcs/sn failed (install-deps.sh installs mono-mcs and mono-devel): " << a.error;
    const Reply r(a.any_cpu);
    ASSERT_EQ(r.Error(), "") << r.body;
    EXPECT_EQ(r.Text("clr_header.runtime_version"), "2.5");
    EXPECT_NE(r.Text("clr_header.flags_desc").find("COMIMAGE_FLAGS_ILONLY (IL only)"), std::string::npos);
    EXPECT_EQ(r.Text("clr_header.entry_point_kind"), "token");
    // The top byte of a metadata token is its table and the lower three bytes are its row.
    EXPECT_EQ(static_cast<uint32_t>(r.Number("clr_header.entry_point_dec")) >> 24, 0x06u);  // a MethodDef
    EXPECT_NE(r.Number("clr_header.resources_size_dec"), 0);

    // Lookups in this map use at(), so a field that yara does not print fails the test by an
    // exception instead of comparing with an empty text.
    const auto yara = YaraDotnet(a.any_cpu);
    EXPECT_EQ(r.Text("metadata_root.version"), yara.at("version"));
    EXPECT_EQ(r.Number("metadata_root.stream_count"), std::stod(yara.at("number_of_streams")));
    // Both tools list the streams in file order, so equal indexes mean the same stream. Name, file
    // offset and size are compared, which also checks the way from a metadata offset to a place in
    // the file.
    for (int i = 0; i < static_cast<int>(r.Number("metadata_root.stream_count")); ++i) {
        const std::string s = "metadata_root.streams." + std::to_string(i) + ".";
        const std::string y = "streams.[" + std::to_string(i) + "].";
        EXPECT_EQ(r.Text(s + "name"), yara.at(y + "name"));
        EXPECT_EQ(r.Number(s + "file_offset_dec"), std::stod(yara.at(y + "offset")));
        EXPECT_EQ(r.Number(s + "size_dec"), std::stod(yara.at(y + "size")));
    }
    EXPECT_EQ(r.Text("module.name"), yara.at("module_name"));
    // Comparing with the first GUID of the heap works because the Module row of these files refers
    // to that one.
    EXPECT_EQ(r.Text("module.mvid"), yara.at("guids.[0]"));
    EXPECT_EQ(r.Text("hashes.mvid"), yara.at("guids.[0]"));
    EXPECT_EQ(r.Text("hashes.typelib_guid"), yara.at("typelib"));
    // The Guid attribute in the source. The fixed text guards against both tools being wrong in
    // the same way.
    EXPECT_EQ(r.Text("hashes.typelib_guid"), "6f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(r.Text("module_refs.0"), yara.at("modulerefs.[0]"));

    EXPECT_EQ(r.Text("assembly.name"), MonodisAssembly(a.any_cpu, "Name"));
    EXPECT_EQ(r.Text("assembly.version"), MonodisAssembly(a.any_cpu, "Version"));
    EXPECT_EQ(r.Text("assembly.hash_algorithm_desc"), "SHA1");
    EXPECT_EQ(r.AssemblyRefs(), MonodisAssemblyRefs(a.any_cpu));
    EXPECT_EQ(r.Text("assembly_refs.0.public_key_token"), "b77a5c561934e089");
    // Row counts come from the tables header here and from counting printed rows there, so a wrong
    // row size or table order would show.
    EXPECT_EQ(r.Rows("TypeDef"), MonodisRows("--typedef", a.any_cpu));
    EXPECT_EQ(r.Rows("TypeRef"), MonodisRows("--typeref", a.any_cpu));
    EXPECT_EQ(r.Rows("MethodDef"), MonodisRows("--method", a.any_cpu));
    EXPECT_EQ(r.Rows("MemberRef"), MonodisRows("--memberref", a.any_cpu));
    // The source has one DllImport and one embedded file.
    EXPECT_EQ(r.Rows("ImplMap"), 1);
    EXPECT_EQ(r.Rows("ManifestResource"), 1);
    EXPECT_EQ(r.Text("hashes.typeref_hash"), TypeRefHashOf(a.any_cpu));
}

TEST(DotNetTypes, CompiledTypesAndSignaturesAgreeWithMonodis) {
    const Assemblies& a = Compiled();
    ASSERT_FALSE(a.any_cpu.empty()) << a.error;
    const Reply r(a.any_cpu, "DotNetTypes");
    ASSERT_EQ(r.Error(), "") << r.body;
    // The four types of the source and <Module>.
    EXPECT_EQ(r.Number("type_count"), 5);
    EXPECT_EQ(r.TypeNames(), MonodisTypeNames(a.any_cpu));
    EXPECT_EQ(r.Methods(), MonodisMethods(a.any_cpu));
    EXPECT_EQ(r.Text("types.1.methods.2.signature"), "string Decrypt(uint8[], int32)");
    // A P/Invoke has no IL in the assembly.
    EXPECT_EQ(r.Text("types.1.methods.1.body"), "none");  // the P/Invoke
    EXPECT_NE(r.Text("types.1.methods.1.flags_desc").find("PinvokeImpl"), std::string::npos);
    EXPECT_EQ(r.Text("types.1.methods.2.body"), "tiny");
    EXPECT_EQ(r.Text("types.2.full_name"), "Tarnwick.Sample.Outer/Inner");
    // Table 0x02 is TypeDef and row 2 is Outer, the type around Inner.
    EXPECT_EQ(r.Number("types.2.enclosing_token_dec"), 0x02000002);
    // A type parameter is written by its position, so T of Box is !0.
    EXPECT_EQ(r.Text("types.3.fields.0.type"), "!0");
    EXPECT_EQ(r.Text("types.3.fields.1.type"), "System.Collections.Generic.List`1<!0>");
    EXPECT_EQ(r.Text("types.3.extends"), "System.Object");
    // The method body's first byte, read independently: a tiny header holds the code size.
    const double offset = r.Number("types.1.methods.2.body_offset_dec");
    std::ifstream file(a.any_cpu, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    const int header = file.get();
    // The low two bits are 2 for a tiny header and the upper six are the code size: a byte 0x1E
    // would mean 0x1E >> 2, which is 7 bytes of code.
    EXPECT_EQ(header & 3, 2);
    EXPECT_EQ(r.Number("types.1.methods.2.code_size"), header >> 2);
}

// A large library exercises far more signature forms than the small sample. The reply without
// parameters is compared with monodis and then serves as the reference for the paged calls.
TEST(DotNetTypes, PagesOfMscorlibAgreeWithMonodis) {
    const std::string path = "/usr/lib/mono/4.5/mscorlib.dll";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "mono-devel's mscorlib.dll is missing";
    const Reply all(path, "DotNetTypes");
    ASSERT_EQ(all.Error(), "") << all.body.substr(0, 400);
    EXPECT_EQ(all.TypeNames(), MonodisTypeNames(path));
    EXPECT_EQ(all.Methods().size(), MonodisRows("--method", path));
    // A signature that cannot be decoded is reported as text inside a successful reply, so the
    // body has to be searched for it.
    EXPECT_EQ(all.body.find("malformed signature"), std::string::npos);
    // The parameters are a start counted from zero and a count. Start 10 is the 11th type, and
    // rows count from one, so the first token is 0x0200000B.
    const Reply page(path, "DotNetTypes", {"10", "5"});
    EXPECT_EQ(page.Number("type_count"), all.Number("type_count"));
    EXPECT_EQ(page.Number("start"), 10);
    EXPECT_EQ(page.Number("returned"), 5);
    EXPECT_EQ(page.Number("types.0.token_dec"), 0x0200000B);
    EXPECT_EQ(page.Text("types.0.full_name"), all.Text("types.10.full_name"));
    // A start past the last type is not an error but gives an empty page.
    const Reply past(path, "DotNetTypes", {"100000", "5"});
    EXPECT_EQ(past.Number("returned"), 0);
}

TEST(DotNet, X64AssemblyIsPe32PlusWithTheSameMetadata) {
    const Assemblies& a = Compiled();
    ASSERT_FALSE(a.x64.empty()) << a.error;
    const Reply r(a.x64);
    ASSERT_EQ(r.Error(), "") << r.body;
    // The compiler takes module and assembly names from the output file, so they differ from the
    // AnyCPU build although the source is the same.
    EXPECT_EQ(r.Text("module.name"), "x64.exe");
    EXPECT_EQ(r.Text("assembly.name"), "x64");
    EXPECT_EQ(r.Text("hashes.typeref_hash"), TypeRefHashOf(a.x64));
    EXPECT_EQ(r.AssemblyRefs(), MonodisAssemblyRefs(a.x64));
}

TEST(DotNet, StrongNameSignedAssemblyHasItsKeyAndToken) {
    const Assemblies& a = Compiled();
    ASSERT_FALSE(a.signed_dll.empty()) << a.error;
    const Reply r(a.signed_dll);
    ASSERT_EQ(r.Error(), "") << r.body;
    EXPECT_NE(r.Text("clr_header.flags_desc").find("STRONGNAMESIGNED"), std::string::npos);
    EXPECT_NE(r.Number("clr_header.strong_name_signature_size_dec"), 0);
    EXPECT_NE(r.Text("assembly.flags_desc").find("PublicKey"), std::string::npos);
    // sn -T: "Public Key Token: 0123456789abcdef"
    const std::string sn = RunCommand("sn -T '" + a.signed_dll + "'").output;
    // The label is 18 characters long and the token after it has 16 hex digits, 8 bytes.
    const size_t at = sn.find("Public Key Token: ");
    ASSERT_NE(at, std::string::npos) << sn;
    std::string token = sn.substr(at + 18, 16);
    std::transform(token.begin(), token.end(), token.begin(), ::tolower);
    EXPECT_EQ(r.Text("assembly.public_key_token"), token);
    // Two hex digits for each of the key's 160 bytes.
    EXPECT_EQ(r.Text("assembly.public_key").size(), 2u * 160);
}

// Mono's own class libraries, from mscorlib down.
TEST(DotNet, MonoClassLibrariesAgreeWithMonodis) {
    const std::vector<std::string> files = {"/usr/lib/mono/4.5/mscorlib.dll", "/usr/lib/mono/4.5/System.dll",
                                            "/usr/lib/mono/4.5/System.Xml.dll"};
    // Counts the libraries that were present. Absent ones are skipped, and without the final check
    // the test would pass when it had compared nothing.
    size_t checked = 0;
    for (const std::string& path : files) {
        if (!std::filesystem::exists(path)) continue;
        ++checked;
        SCOPED_TRACE(path);
        const Reply r(path);
        ASSERT_EQ(r.Error(), "") << r.body.substr(0, 400);
        EXPECT_EQ(r.Text("assembly.name"), MonodisAssembly(path, "Name"));
        EXPECT_EQ(r.Text("assembly.version"), MonodisAssembly(path, "Version"));
        EXPECT_EQ(r.AssemblyRefs(), MonodisAssemblyRefs(path));
        EXPECT_EQ(r.Rows("TypeDef"), MonodisRows("--typedef", path));
        EXPECT_EQ(r.Rows("MethodDef"), MonodisRows("--method", path));
        EXPECT_EQ(r.Rows("TypeRef"), MonodisRows("--typeref", path));
        const auto yara = YaraDotnet(path);
        EXPECT_EQ(r.Text("module.mvid"), yara.at("guids.[0]"));
        EXPECT_EQ(r.Text("metadata_root.version"), yara.at("version"));
        // With no TypeRef rows the reply holds an empty hash, while the script would still print a
        // digest of nothing, so that case is expected separately.
        EXPECT_EQ(r.Text("hashes.typeref_hash"), r.Rows("TypeRef") ? TypeRefHashOf(path) : "");
        const std::string sn = RunCommand("sn -T '" + path + "'").output;
        const size_t at = sn.find("Public Key Token: ");
        // For a library without a strong name sn prints no such line, and the token is then not
        // compared.
        if (at != std::string::npos) {
            std::string token = sn.substr(at + 18, 16);
            std::transform(token.begin(), token.end(), token.begin(), ::tolower);
            EXPECT_EQ(r.Text("assembly.public_key_token"), token);
        }
    }
    EXPECT_GT(checked, 0u) << "no Mono class library found under /usr/lib/mono/4.5 (mono-devel)";
}

// ---- references, strings and resources against monodis and yara ----

// Capture groups of every line of `monodis OPTION path` that `row` matches in
// full, with `extra` following lines appended (for multi-line rows).
std::vector<std::vector<std::string>> MonodisMatches(const std::string& option, const std::string& path,
                                                     const std::string& row, size_t extra = 0) {
    // Returns one vector for each matching line. The capture groups come first, so with three
    // groups and two extra lines the extra ones are at 3 and 4. An optional group that took no
    // part is an empty text. Close to the end of the output fewer extra lines may be appended than
    // asked for.
    std::vector<std::vector<std::string>> rows;
    const std::vector<std::string> lines = Lines(RunCommand("monodis " + option + " '" + path + "'").output);
    const std::regex pattern(row);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(lines[i], m, pattern)) continue;
        // The first element of a match is the whole line, so the copy starts at the second.
        std::vector<std::string> groups(m.begin() + 1, m.end());
        for (size_t k = 1; k <= extra && i + k < lines.size(); ++k) groups.push_back(lines[i + k]);
        rows.push_back(groups);
    }
    return rows;
}

// Takes the decimal text that Column makes of a token and keeps the lower 24 bits: 0x01000005
// arrives as "16777221" and gives row 5.
uint32_t RowOf(const std::string& token) { return static_cast<uint32_t>(std::stoul(token)) & 0xFFFFFF; }

// "[scope]Full/Name" of every TypeRef as monodis writes it: a nested one
// with the scope of its outermost enclosing TypeRef.
std::vector<std::string> TypeRefsAsMonodis(const Reply& r) {
    // Works only on a reply that holds the whole TypeRef table from its first row, because a row
    // number is used as an index into these columns.
    const auto tables = r.Column("type_refs", "scope_table"), scopes = r.Column("type_refs", "scope"),
               scope_tokens = r.Column("type_refs", "scope_token_dec"), names = r.Column("type_refs", "full_name");
    std::vector<std::string> refs;
    for (size_t i = 0; i < names.size(); ++i) {
        size_t at = i;
        // Walks from a nested type to the TypeRef around it until the scope is another kind of
        // table. Rows count from one and the columns from zero, hence the subtraction. The depth
        // limit ends the walk if the scopes form a circle.
        for (int depth = 0; tables[at] == "TypeRef" && depth < 64; ++depth) at = RowOf(scope_tokens[at]) - 1;
        refs.push_back("[" + scopes[at] + "]" + names[i]);
    }
    return refs;
}

// DotNetReferences of `path` against monodis --typeref, --memberref and
// --implmap: every TypeRef, every MemberRef's parent and name, the resolved
// name of those on TypeRefs, the signatures of built-in types, every P/Invoke.
void ReferencesAgreeWithMonodis(const std::string& path) {
    SCOPED_TRACE(path);
    const Reply r(path, "DotNetReferences");
    ASSERT_EQ(r.Error(), "") << r.body.substr(0, 400);
    std::vector<std::string> type_refs;
    for (const auto& m : MonodisMatches("--typeref", path, R"(^\d+: (.*)$)")) type_refs.push_back(m[0]);
    const std::vector<std::string> ours = TypeRefsAsMonodis(r);
    EXPECT_EQ(ours, type_refs);
    EXPECT_EQ(r.Number("type_ref_count"), static_cast<double>(type_refs.size()));

    // One member takes three lines. After the match, groups 0 to 2 are the parent's table, its row
    // and the member's name, 3 is the resolved name and 4 is the signature.
    const auto members = MonodisMatches("--memberref", path, R"(^\d+: (\w+)\[(\d+)\] (.*)$)", 2);
    const auto parents = r.Column("member_refs", "parent_table"), parent_tokens = r.Column("member_refs", "parent_token_dec"),
               parent_names = r.Column("member_refs", "parent"), names = r.Column("member_refs", "name"),
               signatures = r.Column("member_refs", "signature"), kinds = r.Column("member_refs", "kind");
    // Has to end the comparison when the counts differ, as both lists are read by the same index
    // below.
    ASSERT_EQ(names.size(), members.size());
    size_t signatures_compared = 0;
    for (size_t i = 0; i < members.size(); ++i) {
        const auto& m = members[i];
        SCOPED_TRACE(m[2]);
        // Builds monodis's form from our columns, such as "TypeRef[5] WriteLine", so table, row
        // and name are checked in one comparison.
        EXPECT_EQ(parents[i] + "[" + std::to_string(RowOf(parent_tokens[i])) + "] " + names[i], m[0] + "[" + m[1] + "] " + m[2]);
        if (parents[i] == "TypeRef")
            EXPECT_EQ("\tResolved: " + ours[RowOf(parent_tokens[i]) - 1] + "." + names[i], m[3]);
        // Drops the label up to the first colon and keeps the signature.
        std::string theirs = m[4].substr(m[4].find(": ") + 2);
        // These forms are left out of the text comparison; for such members only the parent, the
        // name and the resolved name are compared.
        if (std::regex_search(theirs, std::regex(R"(class |valuetype |\[|<|modreq|modopt|method |\.\.\.|typedref)")))
            continue;
        // Brings both notations together by dropping the calling convention words, shortening the
        // unsigned types and removing the blank between a reference mark and the parenthesis.
        for (const char* drop : {"instance ", "explicit "}) theirs = std::regex_replace(theirs, std::regex(drop), "");
        theirs = std::regex_replace(std::regex_replace(theirs, std::regex("unsigned int"), "uint"), std::regex("& \\("), "&(");
        std::string mine = signatures[i];
        // Our method signatures contain the name and theirs do not. For the member WriteLine,
        // "void WriteLine(string)" loses everything from the blank up to the parenthesis and
        // becomes "void(string)". Field signatures carry no name and stay as they are.
        if (const size_t at = mine.find(" " + names[i]); kinds[i] == "method" && at != std::string::npos)
            mine.erase(at, mine.find('(', at) - at);  // the name and a generic arity
        EXPECT_EQ(mine, theirs);
        ++signatures_compared;
    }
    // Keeps the filter above honest: if it came to skip two thirds or more of the members, this
    // fails instead of passing with little compared.
    EXPECT_GT(signatures_compared, members.size() / 3);
    EXPECT_EQ(r.body.find("malformed signature"), std::string::npos);

    // "N: ret class Type::Name(params) FLAGS (function dll)"
    const auto pinvokes = MonodisMatches("--implmap", path, R"(^\d+: .*?(?:class |valuetype )?(\S+::[^( ]+)\(.*\) (\d+) \((\S+) (.*)\)$)");
    std::vector<std::string> theirs, mine;
    // The groups are the member as Type::Name, the flags in decimal, the imported function and the
    // library. The same order is used for our rows below, and the vectors are compared as a whole,
    // so the row order counts as well.
    for (const auto& m : pinvokes) theirs.push_back(m[0] + " " + m[1] + " " + m[2] + " " + m[3]);
    const auto members_called = r.Column("pinvokes", "member"), flags = r.Column("pinvokes", "flags_dec"),
               functions = r.Column("pinvokes", "function"), dlls = r.Column("pinvokes", "dll");
    for (size_t i = 0; i < functions.size(); ++i)
        mine.push_back(members_called[i] + " " + flags[i] + " " + functions[i] + " " + dlls[i]);
    EXPECT_EQ(mine, theirs);
}

// DotNetStrings of `path` against monodis --userstrings and yara's dotnet
// module: the same non-empty entries at the same offsets, texts alike.
void UserStringsAgreeWithMonodisAndYara(const std::string& path) {
    SCOPED_TRACE(path);
    const Reply r(path, "DotNetStrings");
    ASSERT_EQ(r.Error(), "") << r.body.substr(0, 400);
    const auto offsets = r.Column("strings", "offset_dec"), texts = r.Column("strings", "text");
    std::map<uint32_t, std::string> theirs;  // offset -> text ("" for a byte array)
    for (const auto& m : MonodisMatches("--userstrings", path, R"re(^([0-9a-f]+): ("(.*)"|bytearray \()$)re"))
        if (m[1] != "\"\"") theirs[static_cast<uint32_t>(std::stoul(m[0], nullptr, 16))] = m[2];
    // monodis loses its way in the heap after some byte arrays (it reads the
    // final flag byte as an entry of its own), so it is compared where it
    // lists an entry at one of our offsets; yara below checks every entry.
    size_t compared = 0;
    // Pairs the entries by heap offset and not by position, since the two lists can differ in
    // length. Texts with a backslash are skipped because monodis may have written an escape there.
    for (size_t i = 0; i < offsets.size(); ++i) {
        const auto found = theirs.find(static_cast<uint32_t>(std::stoul(offsets[i])));
        if (found == theirs.end() || found->second.empty() || found->second.find('\\') != std::string::npos) continue;
        EXPECT_EQ(texts[i], found->second) << offsets[i];
        ++compared;
    }
    // More than half must have been compared, or the skips above would hide a general
    // disagreement.
    EXPECT_GT(compared, offsets.size() / 2);
    // yara writes UTF-16 units as bytes: ASCII ones as the character and "\x00".
    const auto yara = YaraDotnet(path);
    // The loop below uses our index for yara's list, so equal counts are a precondition.
    ASSERT_EQ(r.Number("string_count"), std::stod(yara.at("number_of_user_strings")));
    // Matches text whose units are each one plain character followed by a written-out zero byte.
    // For "hi" yara prints h\x00i\x00, and removing the zero bytes gives the text back. Strings
    // with other units do not match and are not compared here.
    const std::regex ascii(R"(^(?:[^\\]\\x00)*$)");
    for (size_t i = 0; i < texts.size(); ++i) {
        const std::string utf16 = yara.at("user_strings.[" + std::to_string(i) + "]");
        if (std::regex_match(utf16, ascii)) EXPECT_EQ(std::regex_replace(utf16, std::regex(R"(\\x00)"), ""), texts[i]);
    }
}

// DotNetResources of `path` against monodis --manifest (visibility, name,
// offset) and yara's dotnet module (file offset, length, name).
void ResourcesAgreeWithMonodisAndYara(const std::string& path) {
    SCOPED_TRACE(path);
    const Reply r(path, "DotNetResources");
    ASSERT_EQ(r.Error(), "") << r.body.substr(0, 400);
    std::vector<std::string> theirs, mine;
    for (const auto& m : MonodisMatches("--manifest", path, R"(^\d+: (\w+) '(.*)' at offset (\d+) in current module$)"))
        theirs.push_back(m[0] + " " + m[1] + " " + m[2]);
    // The offset is relative to the resources directory and is what monodis prints; data_foa is
    // the place in the file, which yara reports.
    const auto flags = r.Column("resources", "flags_desc"), names = r.Column("resources", "name"),
               offsets = r.Column("resources", "offset_dec"), foas = r.Column("resources", "data_foa_dec"),
               sizes = r.Column("resources", "size_dec");
    for (size_t i = 0; i < names.size(); ++i) {
        // flags_desc reads like "Private; ", so the part before the semicolon with a small first
        // letter gives monodis's "private".
        std::string visibility = flags[i].substr(0, flags[i].find(';'));
        visibility[0] = static_cast<char>(std::tolower(visibility[0]));
        mine.push_back(visibility + " " + names[i] + " " + offsets[i]);
    }
    EXPECT_EQ(mine, theirs);
    const auto yara = YaraDotnet(path);
    if (yara.at("number_of_resources") == "YR_UNDEFINED") return;  // yara leaves some libraries' resources out
    ASSERT_EQ(r.Number("resource_count"), std::stod(yara.at("number_of_resources")));
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string y = "resources.[" + std::to_string(i) + "].";
        EXPECT_EQ(names[i], yara.at(y + "name"));
        EXPECT_EQ(foas[i], yara.at(y + "offset"));
        EXPECT_EQ(sizes[i], yara.at(y + "length"));
    }
}

TEST(DotNetReferences, CompiledAssemblyAgreesWithMonodis) {
    const Assemblies& a = Compiled();
    ASSERT_FALSE(a.any_cpu.empty()) << a.error;
    ReferencesAgreeWithMonodis(a.any_cpu);
    const Reply r(a.any_cpu, "DotNetReferences");
    // The constructor call in Main refers to a generic instance, so the parent is printed with its
    // type argument.
    EXPECT_EQ(r.Text("member_refs.2.parent"), "Tarnwick.Sample.Box`1<int32>");
    EXPECT_EQ(r.Text("member_refs.3.kind"), "field");
    EXPECT_EQ(r.Text("pinvokes.0.signature"), "native int Alloc(native int, native uint, uint32, uint32)");
    EXPECT_EQ(r.Text("pinvokes.0.flags_desc"), "CallConvWinapi; ");
    // Start 1 and count 2 apply to each of the three lists on its own: type references 2 and 3,
    // two of the six member references, and no P/Invoke, as the only one has index 0. The counts
    // still give the full size of each table.
    const Reply page(a.any_cpu, "DotNetReferences", {"1", "2"});
    EXPECT_EQ(page.Column("type_refs", "name"), (std::vector<std::string>{"Object", "Console"}));
    EXPECT_EQ(page.Number("member_ref_count"), 6);
    EXPECT_EQ(page.Number("member_ref_returned"), 2);
    EXPECT_EQ(page.Number("pinvoke_returned"), 0);
}

TEST(DotNetStrings, CompiledAssemblyUserStringsAndTheirLoaders) {
    const Assemblies& a = Compiled();
    ASSERT_FALSE(a.any_cpu.empty()) << a.error;
    UserStringsAgreeWithMonodisAndYara(a.any_cpu);
    const Reply r(a.any_cpu, "DotNetStrings");
    // The full list, so an empty entry or heap padding reported as a string would fail here.
    EXPECT_EQ(r.Column("strings", "text"), (std::vector<std::string>{"secret user string", "hello"}));
    // The methods that load them, by monodis --method's row numbers.
    const auto methods = MonodisMatches("--method", a.any_cpu, R"(^(\d+): .* '?(Decrypt|Main)'? \(.*$)");
    // Both methods must have been found before they are used by index; the rows come in table
    // order, so Decrypt is first.
    ASSERT_EQ(methods.size(), 2u);
    // Turns a MethodDef row number into the token text of the reply: row 3 gives "0x06000003".
    const auto token = [](const std::string& row) {
        char text[16];
        std::snprintf(text, sizeof text, "0x%08x", 0x06000000u | static_cast<uint32_t>(std::stoul(row)));
        return std::string(text);
    };
    EXPECT_EQ(r.Text("strings.0.loaded_by.0"), token(methods[0][0]));
    EXPECT_EQ(r.Text("strings.1.loaded_by.0"), token(methods[1][0]));
    // The parameters are the heap, the start and the count. Without them the earlier call read the
    // user strings.
    const Reply identifiers(a.any_cpu, "DotNetStrings", {"#Strings", "0", "1000"});
    const auto names = identifiers.Column("strings", "text");
    // Only the presence of these names is checked, because the heap holds many others from the
    // compiler.
    for (const char* name : {"<Module>", "Decrypt", "VirtualAlloc", "kernel32.dll", "Tarnwick.Sample"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    EXPECT_EQ(identifiers.Text("heap"), "#Strings");
    // Starts at the second string, so only one is returned although five are asked for.
    const Reply second(a.any_cpu, "DotNetStrings", {"#US", "1", "5"});
    EXPECT_EQ(second.Number("returned"), 1);
    EXPECT_EQ(second.Text("strings.0.text"), "hello");
}

TEST(DotNetResources, CompiledAssemblyResourcesAndStretch) {
    const Assemblies& a = Compiled();
    ASSERT_FALSE(a.any_cpu.empty()) << a.error;
    ResourcesAgreeWithMonodisAndYara(a.any_cpu);
    const std::string payload = "embedded resource bytes";
    const std::string dir = TempDir() + "/dotnet";
    // sha256sum prints the 64 digits of the digest first and then the file name.
    const std::string digest = Lines(RunCommand("sha256sum '" + dir + "/payload.txt'").output).at(0).substr(0, 64);
    const Reply r(a.any_cpu, "DotNetResources");
    EXPECT_EQ(r.Text("resources.0.sha256"), digest);
    EXPECT_EQ(r.Text("resources.0.implementation"), "this file");
    // The parameters are the first resource, the offset in its data and the length. "embedded "
    // takes 9 of the 23 bytes, so 14 remain although 0x100 are asked for, and the reply is cut
    // there with a warning.
    const Reply stretch(a.any_cpu, "DotNetResources", {"0", "9", "0x100"});
    EXPECT_EQ(stretch.Text("resources.0.stretch_hex"), "7265736f75726365206279746573");  // "resource bytes"
    EXPECT_EQ(stretch.Text("resources.0.stretch_warning"), "The stretch runs past the resource's end; cut there");
    // A start past the last resource gives an empty list, while the count still reports the one
    // that exists.
    const Reply none(a.any_cpu, "DotNetResources", {"5", "0", "1"});
    EXPECT_EQ(none.Number("resource_count"), 1);
    EXPECT_EQ(cJSON_GetArraySize(none.At("resources")), 0);
}

// The .NET findings: a process-memory P/Invoke and a high-entropy resource
// (the x64 build carries 4096 noise bytes); the AnyCPU build has no packed
// resource; neither counts as importing too few functions.
TEST(DotNet, AnomaliesNameProcessMemoryPInvokeAndPackedResource) {
    const Assemblies& a = Compiled();
    ASSERT_FALSE(a.x64.empty()) << a.error;
    const Reply x64(a.x64, "Anomalies");
    const auto codes = x64.Column("findings", "code"), details = x64.Column("findings", "detail");
    // Finds the text that belongs to a code. The marker for an absent finding lets presence and
    // absence be tested with the same comparison.
    const auto detail = [&](const std::string& code) {
        const auto at = std::find(codes.begin(), codes.end(), code);
        return at == codes.end() ? "<absent>" : details[static_cast<size_t>(at - codes.begin())];
    };
    EXPECT_EQ(detail("dotnet_process_memory_pinvoke"), "Tarnwick.Sample.Outer::Alloc -> kernel32.dll!VirtualAlloc");
    // A prefix test: the further digits of the entropy are left open, and the whole text is
    // printed on failure.
    EXPECT_EQ(detail("dotnet_high_entropy_resource").rfind("resource \"Tarnwick.Packed\", 4096 bytes, entropy 7.9", 0), 0u)
        << detail("dotnet_high_entropy_resource");
    EXPECT_EQ(detail("dotnet_native_entry_point"), "<absent>");
    // An assembly imports only _CorExeMain from mscoree.dll, by design.
    EXPECT_EQ(detail("few_imports"), "<absent>");
    const Reply any_cpu(a.any_cpu, "Anomalies");
    EXPECT_EQ(any_cpu.body.find("dotnet_high_entropy_resource"), std::string::npos);
    EXPECT_EQ(any_cpu.body.find("few_imports"), std::string::npos);
}

// Mono's own class libraries: references, user strings and resources.
TEST(DotNetReferences, MonoClassLibrariesAgreeWithMonodisAndYara) {
    size_t checked = 0;
    for (const std::string path : {"/usr/lib/mono/4.5/mscorlib.dll", "/usr/lib/mono/4.5/System.dll"}) {
        if (!std::filesystem::exists(path)) continue;
        ++checked;
        ReferencesAgreeWithMonodis(path);
        UserStringsAgreeWithMonodisAndYara(path);
        ResourcesAgreeWithMonodisAndYara(path);
    }
    EXPECT_GT(checked, 0u) << "no Mono class library found under /usr/lib/mono/4.5 (mono-devel)";
}

// A file without .NET content is a normal case for the call: it answers with success and a reason
// and not with an error.
TEST(DotNet, NativeFileHasNoClrHeader) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x200, 0x400, 0x200, 0x60000020);
    const std::string path = WriteTempFile(pe.Build());
    ASSERT_EQ(Pe32Server().Call("Open", {path}).status, 200);
    EXPECT_EQ(WithoutTimestamp(Pe32Server().Call("DotNet").body),
              Envelope("success", R"x({"dotnet_info":{"reason":"The file has no CLR header (data directory 14 is )x"
                                  R"x(empty)"},"message":"Not a .NET assembly"})x"));
}

// ---- byte-built metadata ----

void Put(Bytes& out, uint64_t value, unsigned width) {
    const Bytes bytes = LittleEndian(value, width);
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// The size written to the stream header comes from data, apart from the change Shape can make to
// the last one.
struct Stream {
    std::string name;
    Bytes data;
};

// A metadata image: the pieces a case may change before Build().
struct Shape {
    uint32_t signature = 0x424A5342;
    // The version text has 10 characters and is filled with zeros to this length, which has to
    // stay a multiple of 4 for a valid image.
    uint32_t version_length = 12;
    std::vector<Stream> streams;
    uint32_t clr_rva = 0x1000;
    uint32_t file_size_cut = 0;  // > 0: cut the file to this size
    // Changes only the number in the header; the data stays the same, so the declared size can
    // point past what is there.
    int64_t stream_size_delta = 0;  // added to the last stream's declared size
    uint32_t clr_flags = 1;         // IL only
    uint32_t resources_rva = 0;     // the CLR header's resources directory
    std::vector<std::pair<uint32_t, Bytes>> extra;  // more bytes at RVAs of the section

    // The tables stream: heap sizes, (table, rows) in table order, the rows' bytes.
    static Bytes Tables(uint8_t heap_sizes, const std::vector<std::pair<int, uint32_t>>& counts, const Bytes& rows,
                        bool extra = false) {
        // The caller gives the tables in ascending order and the rows in that same order, because
        // the stream holds no table number next to a count. The first 24 bytes are fixed, and the
        // counts follow.
        Bytes out;
        Put(out, 0, 4);
        out.push_back(2);
        out.push_back(0);
        // Bits 0 to 2 choose four-byte indexes for #Strings, #GUID and #Blob. Bit 0x40 announces
        // one more word between the counts and the rows.
        out.push_back(static_cast<uint8_t>(heap_sizes | (extra ? 0x40 : 0)));
        out.push_back(1);
        uint64_t valid = 0;
        // One bit for each table present: tables 0 and 2 give the mask 5.
        for (const auto& c : counts) valid |= uint64_t{1} << c.first;
        Put(out, valid, 8);
        Put(out, 0, 8);
        for (const auto& c : counts) Put(out, c.second, 4);
        if (extra) Put(out, 0xDEADBEEF, 4);
        // The given bytes are not checked against the counts, which lets a case declare more rows
        // than it writes.
        out.insert(out.end(), rows.begin(), rows.end());
        while (out.size() % 4) out.push_back(0);
        return out;
    }
    // One Module row: generation 0, name at #Strings 1, MVID #GUID 1.
    static Bytes ModuleRow(unsigned width = 2) {
        // The width must agree with the heap sizes passed to Tables. The generation always has 2
        // bytes, so a row takes 10 bytes with narrow indexes and 18 with wide ones.
        Bytes row;
        Put(row, 0, 2);
        Put(row, 1, width);
        Put(row, 1, width);
        Put(row, 0, width);
        Put(row, 0, width);
        return row;
    }

    Shape() {
        // String index 0 is the empty text and index 1 is "Mod.dll". The first three parts of a
        // GUID are stored lowest byte first, so 33 22 11 00 reads as 00112233. The #~ stream comes
        // first and #Blob last, which makes #Blob the one that stream_size_delta changes.
        streams = {{"#~", Tables(0, {{0, 1}}, ModuleRow())},
                   {"#Strings", {0, 'M', 'o', 'd', '.', 'd', 'l', 'l', 0, 0, 0, 0}},
                   {"#US", {0, 0, 0, 0}},
                   {"#GUID", {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66, 8, 9, 10, 11, 12, 13, 14, 15}},
                   {"#Blob", {0, 0, 0, 0}}};
    }

    Bytes Metadata() const {
        Bytes headers;
        // The root takes 16 bytes up to the version text and 4 after it. Offsets count from the
        // start of the metadata, so the size of all stream headers has to be known before the
        // first one is written.
        uint32_t offset = 16 + version_length + 4;
        // Each header has 8 bytes and a name with its closing zero, filled to a multiple of 4:
        // "#~" takes 4 bytes, "#US" also 4, and "#Strings" 12. This must give the same size as the
        // padding loop below.
        for (const Stream& s : streams) offset += static_cast<uint32_t>(8 + ((s.name.size() + 4) & ~size_t{3}));
        Bytes data;
        for (size_t i = 0; i < streams.size(); ++i) {
            const Stream& s = streams[i];
            // data holds the streams before this one, so its present size is this stream's place
            // after the headers.
            Put(headers, offset + data.size(), 4);
            // Is zero except for the last stream.
            const int64_t delta = i + 1 == streams.size() ? stream_size_delta : 0;
            Put(headers, static_cast<uint64_t>(static_cast<int64_t>(s.data.size()) + delta), 4);
            headers.insert(headers.end(), s.name.begin(), s.name.end());
            headers.push_back(0);
            while (headers.size() % 4) headers.push_back(0);
            data.insert(data.end(), s.data.begin(), s.data.end());
        }
        Bytes out;
        Put(out, signature, 4);
        Put(out, 1, 2);
        Put(out, 1, 2);
        Put(out, 0, 4);
        Put(out, version_length, 4);
        const std::string version = "v4.0.30319";
        // Writes at most 64 bytes, so a case that declares a huge version length does not have to
        // build that much data.
        for (uint32_t i = 0; i < std::min<uint32_t>(version_length, 64); ++i)
            out.push_back(i < version.size() ? static_cast<uint8_t>(version[i]) : 0);
        Put(out, 0, 2);
        Put(out, streams.size(), 2);
        out.insert(out.end(), headers.begin(), headers.end());
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }

    std::string Build() const {
        PeBuilder pe;
        pe.AddSection(".text", 0x1000, 0x1000, 0x400, 0x1000, 0x60000020);
        // Data directory 14 is the CLR header. The header bytes are placed at 0x1000 whatever
        // clr_rva says, so another value points away from them.
        pe.SetDirectory(14, clr_rva, 72);
        Bytes header;
        Put(header, 72, 4);
        Put(header, 2, 2);
        Put(header, 5, 2);
        const Bytes md = Metadata();
        // The true size of the metadata is written, also when the shape has made its contents
        // inconsistent.
        Put(header, 0x1100, 4);
        Put(header, md.size(), 4);
        Put(header, clr_flags, 4);
        // The entry point names MethodDef row 1, whether or not the shape has that table.
        Put(header, 0x06000001, 4);
        Put(header, resources_rva, 4);
        Put(header, resources_rva ? 0x100 : 0, 4);
        // The directories not set here stay empty.
        header.resize(72, 0);
        pe.PutAtRva(0x1000, header);
        pe.PutAtRva(0x1100, md);
        // Comes last, so on an overlap these bytes replace those of the header or the metadata.
        for (const auto& [rva, bytes] : extra) pe.PutAtRva(rva, bytes);
        if (file_size_cut) pe.file_size = file_size_cut;
        return WriteTempFile(pe.Build());
    }
};

// The reference points into the vector and is lost when a stream is added or dropped. A wrong name
// throws, so a case cannot go on without having made its change.
Stream& Named(Shape& shape, const std::string& name) {
    for (Stream& s : shape.streams)
        if (s.name == name) return s;
    throw std::runtime_error("no stream " + name);
}

void Drop(Shape& shape, const std::string& name) {
    std::erase_if(shape.streams, [&](const Stream& s) { return s.name == name; });
}

TEST(DotNet, ByteBuiltMetadataReadsItsModule) {
    const Reply r(Shape().Build());
    ASSERT_EQ(r.Error(), "") << r.body;
    EXPECT_EQ(r.Text("module.name"), "Mod.dll");
    EXPECT_EQ(r.Text("module.mvid"), "00112233-4455-6677-0809-0a0b0c0d0e0f");
    EXPECT_EQ(r.Text("tables.stream_name"), "#~");
    EXPECT_EQ(r.Number("tables.string_index_size"), 2);
    // The default image has no Assembly table, which makes it a module without a manifest and not
    // an error.
    EXPECT_EQ(cJSON_IsFalse(r.At("assembly.present")), true);
    EXPECT_EQ(r.Text("hashes.typeref_hash"), "");
}

// The uncompressed "#-" stream with its extra data word, and four-byte heap
// indexes (HeapSizes 0x07): the Module row is read at the right place.
TEST(DotNet, UncompressedStreamWithExtraDataAndWideIndexes) {
    Shape shape;
    // Replaces name and data together, as the extra word belongs to this form of the stream. If
    // the word were not skipped, the Module row would be read 4 bytes too early and give another
    // name.
    Named(shape, "#~") = {"#-", Shape::Tables(0x07, {{0, 1}}, Shape::ModuleRow(4), true)};
    const Reply r(shape.Build());
    ASSERT_EQ(r.Error(), "") << r.body;
    EXPECT_EQ(r.Text("tables.stream_name"), "#-");
    EXPECT_EQ(cJSON_IsTrue(r.At("tables.has_extra_data")), true);
    EXPECT_EQ(r.Number("tables.extra_data_dec"), 0xDEADBEEF);
    EXPECT_EQ(r.Number("tables.string_index_size"), 4);
    EXPECT_EQ(r.Text("module.name"), "Mod.dll");
    EXPECT_EQ(r.Text("module.mvid"), "00112233-4455-6677-0809-0a0b0c0d0e0f");
}

// One broken image and the text expected for it. The change is a plain function pointer, so the
// lambdas cannot capture anything. The name becomes part of the test's name and may hold only
// letters, digits and underscores.
struct HostileCase {
    const char* name;
    void (*shape)(Shape&);
    const char* reason;  // a part of the error text
    const char* interface = "DotNet";
};

// A TypeDef row (two-byte indexes): flags, name and namespace, extends, field and method lists.
void PutTypeDef(Bytes& rows, uint32_t name, uint32_t fields, uint32_t methods) {
    // Fields and methods are the first rows of this type's members, counted from one; each list
    // runs up to the next type's start or the table's end. A row takes 14 bytes.
    Put(rows, 0x100001, 4);
    Put(rows, name, 2);
    Put(rows, 0, 2);
    Put(rows, 0, 2);
    Put(rows, fields, 2);
    Put(rows, methods, 2);
}

// A MethodDef row: RVA, flags, name, signature blob.
void PutMethodDef(Bytes& rows, uint32_t rva, uint32_t name, uint32_t signature) {
    // The RVA is 0 for a method without a body. The last value is the start of the parameter list,
    // which is 1 also when there is no parameter table.
    Put(rows, rva, 4);
    Put(rows, 0, 2);
    Put(rows, 0x16, 2);
    Put(rows, name, 2);
    Put(rows, signature, 2);
    Put(rows, 1, 2);
}

// A TypeRef row: resolution scope, name and namespace.
void PutTypeRef(Bytes& rows, uint32_t scope, uint32_t name) {
    // The scope is a coded index whose lower 2 bits choose the table and whose other bits are the
    // row.
    Put(rows, scope, 2);
    Put(rows, name, 2);
    Put(rows, 0, 2);
}

// A MemberRef row: parent, name, signature blob.
void PutMemberRef(Bytes& rows, uint32_t parent, uint32_t name, uint32_t signature) {
    // The parent is a coded index with a tag of 3 bits, so row 1 of TypeRef is (1 << 3) | 1, which
    // is 9.
    Put(rows, parent, 2);
    Put(rows, name, 2);
    Put(rows, signature, 2);
}

// Tables with a Module row and the given more tables.
Bytes WithModule(const std::vector<std::pair<int, uint32_t>>& more, const Bytes& rows) {
    // The further tables must be given in ascending order, with rows holding their bytes in that
    // order.
    std::vector<std::pair<int, uint32_t>> counts = {{0, 1}};
    counts.insert(counts.end(), more.begin(), more.end());
    Bytes all = Shape::ModuleRow();
    all.insert(all.end(), rows.begin(), rows.end());
    return Shape::Tables(0, counts, all);
}

// Most cases change one thing in the valid default image, so the reason can be traced to it. The
// expected text often includes the row, index or offset at fault, which checks that the reader
// stopped at the right place.
const HostileCase kHostile[] = {
    {"signature", [](Shape& s) { s.signature = 0x11111111; }, "not BSJB"},
    {"clr_header_in_no_section", [](Shape& s) { s.clr_rva = 0x9000; }, "The CLR header's RVA 0x00009000 lies in no section"},
    {"clr_header_past_end", [](Shape& s) { s.file_size_cut = 0x420; }, "Truncated PE structure: CLR header"},
    {"version_length", [](Shape& s) { s.version_length = 0x100000; }, "version length 0x00100000 is larger than the metadata"},
    {"stream_name_without_end", [](Shape& s) { Named(s, "#US").name = std::string(40, 'N'); },
     "its name does not end within 32 bytes"},
    {"stream_past_file", [](Shape& s) { s.stream_size_delta = 0x100000; }, "Truncated PE structure: metadata stream"},
    {"no_strings_heap", [](Shape& s) { Drop(s, "#Strings"); }, "The metadata has no #Strings heap, but the index 0x00000001"},
    {"no_guid_heap", [](Shape& s) { Drop(s, "#GUID"); }, "The metadata has no #GUID heap"},
    {"string_index_outside_heap",
     [](Shape& s) { Named(s, "#Strings").data.resize(1); },
     "#Strings index 0x00000001 lies outside the heap (0x00000001 bytes)"},
    {"guid_index_outside_heap", [](Shape& s) { Named(s, "#GUID").data.resize(8); }, "#GUID index 0x00000001 lies outside the heap"},
    {"rows_past_stream",
     [](Shape& s) { Named(s, "#~").data = Shape::Tables(0, {{0, 1}, {1, 0x10000}}, Shape::ModuleRow()); },
     "Metadata table TypeRef (65536 rows of 8 bytes) runs past the end of the #~ stream"},
    {"row_counts_past_stream",
     [](Shape& s) {
         // The header of 24 bytes and a single count make 28 bytes, with no rows after them.
         Bytes t = Shape::Tables(0, {{0, 1}}, {});
         t[8] = t[9] = t[10] = t[11] = 0xFF;  // 32 tables valid, 4 bytes of counts
         t.resize(28);
         Named(s, "#~").data = t;
     },
     "The row counts of the #~ stream run past its end"},
    {"short_tables_stream", [](Shape& s) { Named(s, "#~").data.resize(12); }, "shorter than its 24-byte header"},
    {"blob_past_heap",
     [](Shape& s) {
         // An Assembly row whose public key blob claims 0x7F bytes in a 4-byte heap.
         Bytes rows = Shape::ModuleRow();
         // The row's fields in order: hash algorithm, four version numbers, flags, public key,
         // name and culture.
         Put(rows, 0x8004, 4);
         for (int i = 0; i < 4; ++i) Put(rows, 0, 2);
         Put(rows, 0, 4);
         Put(rows, 1, 2);  // PublicKey
         Put(rows, 1, 2);  // Name
         Put(rows, 0, 2);
         Named(s, "#~").data = Shape::Tables(0, {{0, 1}, {0x20, 1}}, rows);
         // Index 1 holds the length byte 0x7F, which stands for 127 bytes, while only two bytes
         // follow it.
         Named(s, "#Blob").data = {0, 0x7F, 0, 0};
     },
     "The blob at #Blob index 0x00000001 (127 bytes) runs past the end of the heap"},
    {"coded_index_tag_without_table",
     [](Shape& s) {
         // A CustomAttribute on the Assembly whose constructor tag (0) names no table.
         Bytes rows = Shape::ModuleRow();
         // The lower 5 bits are the tag and 14 means Assembly, so the value 0x2E names its row 1.
         // The CustomAttribute row is written before the Assembly row because its table number is
         // the lower one.
         Put(rows, (1 << 5) | 14, 2);
         Put(rows, (1 << 3) | 0, 2);
         Put(rows, 0, 2);
         Put(rows, 0x8004, 4);
         for (int i = 0; i < 4; ++i) Put(rows, 0, 2);
         Put(rows, 0, 4);
         Put(rows, 0, 2);
         Put(rows, 1, 2);
         Put(rows, 0, 2);
         Named(s, "#~").data = Shape::Tables(0, {{0, 1}, {0x0C, 1}, {0x20, 1}}, rows);
     },
     "has the tag 0, which names no table"},
    {"member_ref_row_missing",
     [](Shape& s) {
         // A CustomAttribute on the Assembly whose MemberRef constructor row does not exist.
         Bytes rows = Shape::ModuleRow();
         Put(rows, (1 << 5) | 14, 2);
         // Tag 3 is MemberRef and the row is 5, so the index is 43. The tag is valid here, and the
         // fault is found only when the row is looked up.
         Put(rows, (5 << 3) | 3, 2);
         Put(rows, 0, 2);
         Put(rows, 0x8004, 4);
         for (int i = 0; i < 4; ++i) Put(rows, 0, 2);
         Put(rows, 0, 4);
         Put(rows, 0, 2);
         Put(rows, 1, 2);
         Put(rows, 0, 2);
         Named(s, "#~").data = Shape::Tables(0, {{0, 1}, {0x0C, 1}, {0x20, 1}}, rows);
     },
     "Row 5 of metadata table MemberRef does not exist (0 rows)"},
    {"field_list_outside_table",
     [](Shape& s) {
         Bytes rows = Shape::ModuleRow();
         // The field list starts at 5 although the image has no Field table.
         PutTypeDef(rows, 1, 5, 1);
         Named(s, "#~").data = Shape::Tables(0, {{0, 1}, {2, 1}}, rows);
     },
     "The Field list of TypeDef row 1 starts at 0x00000005, outside the Field table (0 rows)", "DotNetTypes"},
    {"user_string_past_heap", [](Shape& s) { Named(s, "#US").data = {0, 0x7F, 0, 0}; },
     "The #US entry at heap offset 0x00000001 (127 bytes) runs past the end of the heap", "DotNetStrings"},
    {"user_string_length_invalid", [](Shape& s) { Named(s, "#US").data = {0, 0xFF, 0, 0}; },
     "The #US entry at heap offset 0x00000001 has no valid length", "DotNetStrings"},
    {"type_ref_scope_row_missing",
     [](Shape& s) {
         Bytes rows;
         // Row 5 with tag 2 gives 22.
         PutTypeRef(rows, (5 << 2) | 2, 1);  // AssemblyRef 5
         Named(s, "#~").data = WithModule({{1, 1}}, rows);
     },
     "Row 5 of metadata table AssemblyRef does not exist (0 rows)", "DotNetReferences"},
    {"member_ref_parent_tag_without_table",
     [](Shape& s) {
         Bytes rows;
         // Row 1 with tag 7 gives 0x0f, the value the error names.
         PutMemberRef(rows, (1 << 3) | 7, 1, 0);
         Named(s, "#~").data = WithModule({{0x0A, 1}}, rows);
     },
     "Coded index 0x0000000f has the tag 7, which names no table", "DotNetReferences"},
    {"member_ref_signature_past_heap",
     [](Shape& s) {
         Bytes rows;
         // The parent is made valid on purpose, so that reading gets as far as the signature.
         PutTypeRef(rows, 0, 1);
         PutMemberRef(rows, (1 << 3) | 1, 1, 1);
         Named(s, "#~").data = WithModule({{1, 1}, {0x0A, 1}}, rows);
         Named(s, "#Blob").data = {0, 0x40, 0x20, 0};
     },
     "The blob at #Blob index 0x00000001 (64 bytes) runs past the end of the heap", "DotNetReferences"},
    {"impl_map_member_row_missing",
     [](Shape& s) {
         Bytes rows;
         // ModuleRef has the lower table number and is written first. The member index (3 << 1) |
         // 1 is 7, tag 1 being MethodDef.
         Put(rows, 1, 2);  // ModuleRef: name
         Put(rows, 0x100, 2);  // ImplMap: flags, MethodDef 3, import name, ModuleRef 1
         Put(rows, (3 << 1) | 1, 2);
         Put(rows, 1, 2);
         Put(rows, 1, 2);
         Named(s, "#~").data = WithModule({{0x1A, 1}, {0x1C, 1}}, rows);
     },
     "Row 3 of metadata table MethodDef does not exist (0 rows)", "DotNetReferences"},
    {"manifest_resource_implementation_row_missing",
     [](Shape& s) {
         Bytes rows;
         Put(rows, 0, 4);
         Put(rows, 1, 4);
         Put(rows, 1, 2);
         // Row 2 with tag 1 gives 9. An index of 0 here would mean that the resource lies in this
         // file.
         Put(rows, (2 << 2) | 1, 2);  // AssemblyRef 2
         Named(s, "#~").data = WithModule({{0x28, 1}}, rows);
     },
     "Row 2 of metadata table AssemblyRef does not exist (0 rows)", "DotNetResources"},
};

// Signatures that nest too deep or name too many types get a text with the
// reason, a method body outside every section is reported and not followed;
// the rest of the reply stands.
TEST(DotNetTypes, SignatureBoundsAndBodiesOutsideTheFile) {
    constexpr int kTypeSpecs = 18;  // 2^17 types, nested less than 64 deep
    Shape shape;
    // Blobs: 100 nested arrays; a TypeSpec chain that doubles at each step; a plain "void ()".
    Bytes blob = {0};
    // A method signature without parameters whose return type is 100 arrays deep around an int32.
    // It has 103 bytes, and lengths below 128 fit in the single length byte written next.
    Bytes deep = {0x00, 0x00};
    deep.insert(deep.end(), 100, 0x1D);
    deep.push_back(0x08);
    blob.push_back(static_cast<uint8_t>(deep.size()));
    blob.insert(blob.end(), deep.begin(), deep.end());
    // A coded index with a tag of 2 bits, 2 being TypeSpec. The largest, 18 << 2 | 2, is 74, so it
    // still fits the one-byte form in signatures.
    const auto type_spec = [](int row) { return static_cast<uint8_t>(row << 2 | 2); };
    // The offsets are taken before the bytes are added, and the method rows below refer to them:
    // 105 for this blob and 110 for the next.
    const size_t wide = blob.size();
    blob.insert(blob.end(), {4, 0x00, 0x00, 0x12, type_spec(1)});
    const size_t plain = blob.size();
    blob.insert(blob.end(), {3, 0x00, 0x00, 0x01});
    std::vector<size_t> type_spec_blobs;
    for (int row = 1; row <= kTypeSpecs; ++row) {
        type_spec_blobs.push_back(blob.size());
        if (row == kTypeSpecs) {
            blob.insert(blob.end(), {1, 0x08});
        } else {
            // A generic type with two arguments that both name the next TypeSpec, so each step
            // doubles the number of types. No nesting limit is reached, and only the bound on the
            // text's length stops the decoding.
            blob.insert(blob.end(), {8, 0x15, 0x12, (1 << 2) | 0, 2, 0x12, type_spec(row + 1), 0x12, type_spec(row + 1)});
        }
    }
    Bytes rows = Shape::ModuleRow();
    PutTypeDef(rows, 1, 1, 1);
    // RVA 0x5000 is beyond the only section. The same method has the deep signature, so both
    // reports appear in one entry.
    PutMethodDef(rows, 0x5000, 1, 1);  // its body in no section
    PutMethodDef(rows, 0, 1, static_cast<uint32_t>(wide));
    PutMethodDef(rows, 0, 1, static_cast<uint32_t>(plain));
    for (const size_t at : type_spec_blobs) Put(rows, at, 2);
    Named(shape, "#~").data = Shape::Tables(0, {{0, 1}, {2, 1}, {6, 3}, {0x1B, kTypeSpecs}}, rows);
    Named(shape, "#Blob").data = blob;
    const Reply r(shape.Build(), "DotNetTypes");
    ASSERT_EQ(r.Error(), "") << r.body;
    EXPECT_EQ(r.Text("types.0.methods.0.body"), "outside the file");
    // The largest 64-bit value stands for no offset; as a double it is 2^64.
    EXPECT_EQ(r.Number("types.0.methods.0.body_offset_dec"), 18446744073709551615.0);
    EXPECT_EQ(r.Text("types.0.methods.0.signature"), "<malformed signature: types nest deeper than 64 levels>");
    EXPECT_EQ(r.Text("types.0.methods.1.signature"), "<malformed signature: the decoded text passes 4096 bytes>");
    // The methods use string index 1 for their name, which is "Mod.dll".
    EXPECT_EQ(r.Text("types.0.methods.2.signature"), "void Mod.dll()");
    // An RVA of 0 is a method without a body and not one outside the file.
    EXPECT_EQ(r.Text("types.0.methods.2.body"), "none");
}

// A ManifestResource row whose bytes lie in no section or past the end of
// the file is listed with a warning; the resources directory is not followed
// outside the file.
TEST(DotNetResources, ResourceBytesOutsideTheFileAreNotRead) {
    Shape shape;
    Bytes rows;
    // The first offset leads out of every section already at the length field. The second finds
    // its length field, but the length leads past the end.
    for (const uint32_t offset : {0x10000000u, 0x0u}) {
        Put(rows, offset, 4);
        Put(rows, 2, 4);  // private
        Put(rows, 1, 2);
        Put(rows, 0, 2);
    }
    Named(shape, "#~").data = WithModule({{0x28, 2}}, rows);
    // Leaves 0x100 bytes up to the section's end, which is the size Build gives the directory.
    shape.resources_rva = 0x1F00;
    shape.extra = {{0x1F00, LittleEndian(0x7FFFFFF0, 4)}};  // a length far past the end of the file
    const Reply r(shape.Build(), "DotNetResources");
    ASSERT_EQ(r.Error(), "") << r.body;
    EXPECT_EQ(cJSON_IsFalse(r.At("resources.0.inside_file")), true);
    // No place in the file could be given, shown as the largest 64-bit value; the second resource
    // has a place for its length and so reports a size.
    EXPECT_EQ(r.Number("resources.0.length_foa_dec"), 18446744073709551615.0);
    EXPECT_EQ(cJSON_IsFalse(r.At("resources.1.inside_file")), true);
    EXPECT_EQ(r.Number("resources.1.size_dec"), 0x7FFFFFF0);
    EXPECT_EQ(r.Text("resources.1.warning"), "Resource data lies outside the file");
    EXPECT_EQ(r.Text("resources.1.flags_desc"), "Private; ");
    // Asks for bytes of the second resource. The field is absent instead of holding a shortened
    // piece.
    const Reply stretch(shape.Build(), "DotNetResources", {"1", "0", "16"});
    EXPECT_EQ(stretch.At("resources.0.stretch_hex"), nullptr);
}

// ldstr is found by decoding IL instruction by instruction: an operand that
// looks like ldstr is not one, a switch whose table leaves the code ends the
// scan, and a fat body's code size is cut at the end of the file.
TEST(DotNetStrings, LoadsAreFoundByDecodingTheIlOnly) {
    Shape shape;
    // The entry at offset 1 has 3 bytes: the character in two and the closing flag byte. Its token
    // is therefore 0x70000001.
    Named(shape, "#US").data = {0, 3, 'a', 0, 0, 0};
    Bytes rows;
    PutTypeDef(rows, 1, 1, 1);
    // The four bodies are 16 bytes apart, so each must stay within that, except the last.
    for (const uint32_t rva : {0x1A00u, 0x1A10u, 0x1A20u, 0x1A30u}) PutMethodDef(rows, rva, 1, 0);
    Named(shape, "#~").data = WithModule({{2, 1}, {6, 4}}, rows);
    // The opcode byte and its token, lowest byte first.
    const Bytes ldstr = {0x72, 0x01, 0, 0, 0x70};
    // A tiny header for 7 bytes of code: nop, the 5 bytes of ldstr, and ret, giving 7 << 2 | 2.
    Bytes loads = {static_cast<uint8_t>((2 + ldstr.size()) << 2 | 2), 0x00};  // nop; ldstr; ret
    loads.insert(loads.end(), ldstr.begin(), ldstr.end());
    loads.push_back(0x2A);
    const Bytes hidden = {7 << 2 | 2, 0x20, 0x72, 0x01, 0, 0x70, 0x00, 0x2A};  // ldc.i4 0x70000172: no ldstr
    // The switch claims 0x0FFFFFFF targets, so its table would run far beyond the 10 bytes of
    // code. The valid ldstr after the count must not be reported, as decoding has no known place
    // to go on from.
    const Bytes past_switch = {10 << 2 | 2, 0x45, 0xFF, 0xFF, 0xFF, 0x0F, 0x72, 0x01, 0, 0, 0x70};
    // The header takes 12 bytes and the code starts right after it. The ldstr lies before the cut,
    // so it is still found.
    Bytes fat = {0x03, 0x30, 0x08, 0x00, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0};  // code size 0x7FFFFFFF
    fat.insert(fat.end(), ldstr.begin(), ldstr.end());
    shape.extra = {{0x1A00, loads}, {0x1A10, hidden}, {0x1A20, past_switch}, {0x1A30, fat}};
    const Reply r(shape.Build(), "DotNetStrings");
    ASSERT_EQ(r.Error(), "") << r.body;
    EXPECT_EQ(r.Text("strings.0.text"), "a");
    // Only methods 1 and 4 load the string; the size check below makes sure that 2 and 3 are not
    // listed.
    EXPECT_EQ(r.Text("strings.0.loaded_by.0"), "0x06000001");
    EXPECT_EQ(r.Text("strings.0.loaded_by.1"), "0x06000004");
    EXPECT_EQ(cJSON_GetArraySize(r.At("strings.0.loaded_by")), 2);
}

// An IL-only assembly with a native entry point is an Anomalies finding.
TEST(DotNet, NativeEntryPointInIlOnlyAssemblyIsAFinding) {
    Shape shape;
    // 0x01 is IL only and 0x10 a native entry point. With the second bit set, the entry point
    // value 0x06000001 is an RVA and no longer a token, as the expected text shows.
    shape.clr_flags = 0x11;
    const Reply r(shape.Build(), "Anomalies");
    const auto codes = r.Column("findings", "code");
    const auto details = r.Column("findings", "detail");
    const auto at = std::find(codes.begin(), codes.end(), "dotnet_native_entry_point");
    // Stops before the index below is computed from a search that found nothing.
    ASSERT_NE(at, codes.end()) << r.body;
    EXPECT_EQ(details[static_cast<size_t>(at - codes.begin())], "CLR header flags 0x00000011, entry point RVA 0x06000001");
    // The same image without the flag must give no .NET finding at all, so the finding above is
    // due to the flag.
    const Reply plain(Shape().Build(), "Anomalies");
    EXPECT_EQ(plain.body.find("dotnet_"), std::string::npos);
}

class DotNetHostile : public testing::TestWithParam<HostileCase> {};

TEST_P(DotNetHostile, AnsweredWithItsReason) {
    Shape shape;
    GetParam().shape(shape);
    // The image is written and opened like a valid one; the Open itself has to succeed, and the
    // fault shows only in the call made after it.
    const Reply r(shape.Build(), GetParam().interface);
    EXPECT_NE(r.Error().find(GetParam().reason), std::string::npos) << r.body;
    // The server keeps serving.
    EXPECT_EQ(Pe32Server().Call("DosHead").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Shapes, DotNetHostile, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

}  // namespace
