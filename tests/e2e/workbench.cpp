// The workbench listener (--ui-listen): the embedded page and its files, and
// /api as a second door to the one API (same handlers, same opened file).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "support/pe_builder.h"
#include "support/server_process.h"
#include "server/interface_table.h"
#include "ui/assets.h"

using namespace tarnwick::test;

namespace {

// Runs real server processes with a second listener, sends hand-built HTTP requests to it, and
// compares the answers with the embedded asset table, the source tree or the API port's own
// replies. The listener asks for port 0, so its port is read from the server's banner. Tests that
// need no special options share one process through Shared(), and with it the opened file. Those
// that need a token or a failing start launch their own.
const std::string kNotFound = "{\"status\":\"error\",\"error\":\"Resource not found\"}";
// Both replies are compared as whole bodies, so key order and spacing count as well.
const std::string kMethodNotAllowed = "{\"status\":\"error\",\"error\":\"Method not allowed\"}";

// Builds the complete request text, with a Content-Length even for an empty body. The extra
// headers are placed directly before that line, so each one must bring its own \r\n, as the
// Authorization headers below do.
std::string Raw(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra_headers = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Gives 0 when the banner line is absent, which cannot be a listening port, so callers can test
// for it. The output is read once without waiting, so the line must already be there.
uint16_t WorkbenchPort(ServerProcess& server) {
    std::smatch match;
    // The match refers into this string, so it has to be a named variable that lives until the
    // port is converted.
    const std::string output = server.Output();
    if (!std::regex_search(output, match, std::regex(R"(\[workbench\] http://127\.0\.0\.1:(\d+)/)"))) return 0;
    return static_cast<uint16_t>(std::stoi(match[1]));
}

// A server with both listeners; the workbench port comes from its banner line.
class Workbench {
public:
    Workbench() : server_({"--ui-listen", "http://127.0.0.1:0"}), ui_port_(WorkbenchPort(server_)) {}

    HttpResponse Ui(const std::string& method, const std::string& target, const std::string& body = "") const {
        return Exchange(ui_port_, Raw(method, target, body));
    }
    // Sends the same JSON that the API port takes, only to the path /api.
    HttpResponse UiCall(const std::string& interface, const std::vector<std::string>& params = {}) const {
        return Ui("POST", "/api", JsonRequest(interface, params));
    }
    ServerProcess& api() { return server_; }
    uint16_t ui_port() const { return ui_port_; }

private:
    // Must stay declared before ui_port_: members are initialized in this order, and the port is
    // read from the running server's output.
    ServerProcess server_;
    uint16_t ui_port_ = 0;
};

Workbench& Shared() {
    // Started on first use and kept until the program ends. An opened file therefore outlives the
    // test that opened it, so a test must open or close what it depends on.
    static Workbench workbench;
    return workbench;
}

std::string ReadSourceAsset(const std::string& path) {
    // Binary mode keeps line endings as they are, which the byte-for-byte comparison needs.
    std::ifstream in(std::string(TARNWICK_UI_ASSETS_DIR) + "/" + path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string HeaderValue(const std::string& headers, const std::string& name) {
    std::smatch match;
    // The line breaks on both sides tie the name to the start of a line and the value to its end.
    // Case is ignored, as HTTP header names have none; a header not found gives an empty string.
    if (!std::regex_search(headers, match, std::regex("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase))) return "";
    return match[1];
}

}  // namespace

TEST(Workbench, BannerNamesTheWorkbenchBeforeTheListenLine) {
    ASSERT_NE(Shared().ui_port(), 0) << Shared().api().Output();
    const std::string output = Shared().api().Output();
    // Both listeners use the same address, so the port number is what picks out the API's line.
    EXPECT_LT(output.find("[workbench] "), output.rfind("http://127.0.0.1:" + std::to_string(Shared().api().port())));
}

// Every file under src/ui/assets is in the program, byte for byte, with the
// Content-Type of its kind; GET / is the page itself.
TEST(Workbench, ServesEveryPageFileAsItIsInTheSourceTree) {
    const std::regex type_of(R"(.*\.(html|css|js)$)");
    const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"}, {"css", "text/css; charset=utf-8"}, {"js", "text/javascript; charset=utf-8"}};
    size_t on_disk = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(TARNWICK_UI_ASSETS_DIR))
        on_disk += entry.is_regular_file();
    // The loop below starts from the embedded table and would not notice a file that was added to
    // the folder but never embedded. The count does.
    ASSERT_EQ(tarnwick::ui::AllAssets().size(), on_disk) << "the embedded table is not the folder's files";
    for (const tarnwick::ui::Asset& asset : tarnwick::ui::AllAssets()) {
        const std::string path = asset.path;
        HttpResponse r = Shared().Ui("GET", "/assets/" + path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.body, ReadSourceAsset(path)) << path;
        std::smatch kind;
        // Has to stop the test on failure, because kind[1] is used as a map key next and at()
        // throws for an unknown one.
        ASSERT_TRUE(std::regex_match(path, kind, type_of)) << path << ": a file of a kind the page does not use";
        EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), types.at(kind[1])) << path;
    }
    // The query is for the page's own use; the server must choose the file by the path alone.
    HttpResponse page = Shared().Ui("GET", "/?open=/x&view=hex");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, ReadSourceAsset("index.html"));
}

// The Call view's names and parameters: the table the binary prints, with no token asked for.
TEST(Workbench, InterfacesJsonIsTheInterfaceTable) {
    const std::string token_file = WriteTempText("workbench-secret\n", "interfaces.token");
    // Started with a token so that the request below, which sends none, shows that this path is
    // open.
    ServerProcess server({"--ui-listen", "http://127.0.0.1:0", "--token-file", ServerPath(token_file)});
    HttpResponse r = Exchange(WorkbenchPort(server), Raw("GET", "/interfaces.json"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, tarnwick::InterfaceTableJson());
    EXPECT_EQ(HeaderValue(r.headers, "Content-Type"), "application/json");
    // A POST to a path that exists only for GET is answered as not found, not as a wrong method.
    EXPECT_EQ(Exchange(WorkbenchPort(server), Raw("POST", "/interfaces.json")).status, 404);
    // The API port has no such path.
    EXPECT_EQ(Exchange(Shared().api().port(), Raw("GET", "/interfaces.json")).body, kNotFound);
}

TEST(Workbench, ApiPathIsTheApiWithTheSameOpenedFile) {
    PeBuilder pe;
    pe.AddSection(".text", 0x1000, 0x10, 0x400, 0x200, 0x60000020);
    const std::string path = ServerPath(WriteTempFile(pe.Build(), "workbench.exe"));

    HttpResponse opened = Shared().UiCall("Open", {path});
    ASSERT_EQ(opened.status, 200) << opened.body;
    // The second Open goes through the other port and must answer alike. Timestamps are removed
    // because the two replies are made at different moments.
    EXPECT_EQ(WithoutTimestamp(opened.body), WithoutTimestamp(Shared().api().Call("Open", {path}).body));
    // A report through either door is the same report of the same file.
    HttpResponse via_ui = Shared().UiCall("Section");
    HttpResponse via_api = Shared().api().Call("Section");
    EXPECT_EQ(via_ui.status, 200);
    EXPECT_EQ(WithoutTimestamp(via_ui.body), WithoutTimestamp(via_api.body));
    // Closed on the API port: closed for the page too.
    EXPECT_EQ(Shared().api().Call("Close").status, 200);
    HttpResponse after = Shared().UiCall("Close");
    // The 400 shows that the Close on the API port took effect here: a file still open would have
    // been closed with success.
    EXPECT_EQ(after.status, 400);
    EXPECT_EQ(WithoutTimestamp(after.body), Envelope("error", "{\"error\":\"PE file not opened, no need to close\"}"));
    // The pipeline's own replies come through unchanged.
    EXPECT_EQ(Shared().Ui("POST", "/api", "not json").body, "{\"status\":\"error\",\"error\":\"Invalid JSON\"}");
}

TEST(Workbench, OtherRequestsGetTheApisFixedReplies) {
    struct Case {
        const char* method;
        const char* target;
        int status;
        // Refers to the strings at the top of the file, which outlive the table.
        const std::string& body;
    } cases[] = {
        {"GET", "/assets/missing.js", 404, kNotFound}, {"GET", "/assets/", 404, kNotFound},
        {"GET", "/index.html", 404, kNotFound},        {"POST", "/", 404, kNotFound},
        {"GET", "/assets/../index.html", 404, kNotFound}, {"HEAD", "/", 405, kMethodNotAllowed},
        {"PUT", "/api", 405, kMethodNotAllowed},
    };
    // The rows show the order of the checks: an unknown path gives 404 for GET and POST, while
    // HEAD and PUT give 405 even on paths that exist. The page answers at / but not at
    // /index.html, and ".." in a target does not lead to it.
    for (const Case& c : cases) {
        HttpResponse r = Shared().Ui(c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        // A reply to HEAD carries no body, so only its status is compared.
        if (c.method != std::string("HEAD")) EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
    // The API port knows nothing of the page.
    HttpResponse api = Exchange(Shared().api().port(), Raw("GET", "/assets/app.js"));
    // The same path gives 200 on the workbench port, so the 404 is due to the port and not to the
    // file.
    EXPECT_EQ(api.status, 404);
    EXPECT_EQ(api.body, kNotFound);
}

TEST(Workbench, AnAddressInUseStopsTheStartWithStatusOne) {
    const int busy = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(busy, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the initializer, so the system picks a free one and no fixed number
    // can clash with another program.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A bound socket alone may not block another bind on every system; a listening one holds the
    // port.
    ASSERT_EQ(listen(busy, 1), 0);
    socklen_t length = sizeof address;
    // Reads back the port the system chose. It is in network byte order, hence the ntohs below.
    ASSERT_EQ(getsockname(busy, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    ServerProcess server({"--ui-listen", url}, "http://127.0.0.1:0", false);
    EXPECT_EQ(server.Wait(10000), 1);
    // The banner must not announce a page that was never served.
    EXPECT_EQ(server.Output().find("[workbench]"), std::string::npos);
    // The socket stays open until the server has exited, so the port is taken during the whole
    // start.
    close(busy);
}

// With --token-file the page and its files stay open (the page asks for the
// token), and /api wants the token as POST / on the API port does.
TEST(Workbench, ApiPathWantsTheTokenThePageDoesNot) {
    // The file ends with a line break that the accepted header below does not send, so the break
    // is not part of the token.
    const std::string token_file = WriteTempText("workbench-secret\n", "workbench.token");
    ServerProcess server({"--ui-listen", "http://127.0.0.1:0", "--token-file", ServerPath(token_file)});
    const uint16_t ui = WorkbenchPort(server);
    ASSERT_NE(ui, 0) << server.Output();
    EXPECT_EQ(Exchange(ui, Raw("GET", "/")).status, 200);
    EXPECT_EQ(Exchange(ui, Raw("GET", "/assets/app.js")).status, 200);

    const std::string body = JsonRequest("Close", {});
    HttpResponse refused = Exchange(ui, Raw("POST", "/api", body));
    EXPECT_EQ(refused.status, 401);
    // The refusal is compared with the API port's own, so the two doors cannot drift apart in what
    // they say.
    EXPECT_EQ(refused.body, Exchange(server.port(), Raw("POST", "/", body)).body);
    // Differs from the token only in the case of its last letter, so a comparison that ignored
    // case or stopped early would let it through.
    HttpResponse wrong = Exchange(ui, Raw("POST", "/api", body, "Authorization: Bearer workbench-secreT\r\n"));
    EXPECT_EQ(wrong.status, 401);
    HttpResponse allowed = Exchange(ui, Raw("POST", "/api", body, "Authorization: Bearer workbench-secret\r\n"));
    EXPECT_EQ(allowed.status, 400);  // through: Close with no file open
    EXPECT_EQ(WithoutTimestamp(allowed.body), Envelope("error", "{\"error\":\"PE file not opened, no need to close\"}"));
}
