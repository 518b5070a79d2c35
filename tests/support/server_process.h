// Runs the real server binary on a free loopback port and talks HTTP to it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/target_platform.h"

namespace tarnwick::test {

struct HttpResponse {
    int status = 0;         // 0 when no reply arrived
    std::string headers;    // status line and header lines, as received
    std::string body;
};

class ServerProcess {
public:
    // Starts `tarnwick-server --listen http://127.0.0.1:0 <extra_args>` (the
    // build that ServerCommand names) and waits for its listen line. With `listen_url` set, that URL is used
    // instead (and no listen line is required when `expect_start` is false).
    // `env` entries ("NAME=value") are set in the server's environment on top
    // of this program's own.
    explicit ServerProcess(std::vector<std::string> extra_args = {}, std::string listen_url = "",
                           bool expect_start = true, std::vector<std::string> env = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }
    bool started() const { return port_ != 0; }

    // Console output so far (stdout and stderr), with "\n" line ends.
    std::string Output();
    // Whether `text` appears in the output within `timeout_ms`: the console is
    // read by another thread, so a line printed before a reply may arrive after it.
    bool WaitForOutput(const std::string& text, int timeout_ms = 10000);

    // Sends `signal` and waits up to `timeout_ms` for the exit; returns the
    // exit status, 128 + signal when killed by a signal, or -1 on timeout.
    int Stop(int signal, int timeout_ms = 5000);
    // Waits for the process to end on its own.
    int Wait(int timeout_ms);

    HttpResponse Post(const std::string& body) const;
    // `headers`: extra header lines, each ending in "\r\n".
    HttpResponse Request(const std::string& method, const std::string& target, const std::string& body = "",
                         const std::string& headers = "") const;

    // {"class":"PE","interface":...,"params":[...]} posted to "/". The path
    // given to "Open" is passed through ServerPath, so tests name their files
    // by host path whichever build they run against.
    HttpResponse Call(const std::string& interface, const std::vector<std::string>& params = {},
                      const std::string& headers = "") const;

private:
    void Drain();

    pid_t pid_ = -1;
    int out_fd_ = -1;
    uint16_t port_ = 0;
    int exit_status_ = -1;
    bool exited_ = false;
    std::mutex mutex_;
    std::string output_;
    std::atomic<bool> stop_reading_{false};  // set once the process has ended
    std::thread reader_;
};

// One server per test program, started on first use.
ServerProcess& SharedServer();

// Shorthand for SharedServer().Call(...).
HttpResponse Call(const std::string& interface, const std::vector<std::string>& params = {});

// Opens `path` on the shared server and expects success.
void OpenOnShared(const std::string& path);

// {"status":STATUS,"result":RESULT}: a reply body without its timestamp.
std::string Envelope(const std::string& status, const std::string& result);

// The reply body without its ,"timestamp":N member, for whole-body comparison.
std::string WithoutTimestamp(const std::string& body);

// JSON string literal of a byte string (quotes, backslashes and control
// characters escaped; other bytes as they are).
std::string JsonQuote(const std::string& text);
std::string JsonRequest(const std::string& interface, const std::vector<std::string>& params);

// Raw exchanges over one connection.
int ConnectLoopback(uint16_t port);  // a connected socket or -1
bool SendAll(int fd, const std::string& bytes);
// Reads until the peer closes or `timeout_ms` passes without data.
std::string ReadAll(int fd, int timeout_ms);
// Reads exactly one HTTP response (by Content-Length) from `fd`.
HttpResponse ReadResponse(int fd, int timeout_ms = 10000);
HttpResponse Exchange(uint16_t port, const std::string& raw_request, int timeout_ms = 10000);

}  // namespace tarnwick::test
