/*
 * Runs the server under test as a child process, gathers its output and talks HTTP to it over
 * loopback sockets. The constructor forks the server and waits for its listen line, which tells
 * the port that later requests connect to. A reader thread appends the child's output to a buffer
 * shared under a mutex, and is joined once the child has been reaped or the object goes away. The
 * free functions add raw socket access, JSON building for requests, and one shared server that
 * lives until the test program exits.
 */
#include "support/server_process.h"

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>

namespace tarnwick::test {
namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The listen line: "[" label "] " URL, the label in the terminal's character
// set: code page 936 as stored (the Windows build, or a locale that cannot
// show it otherwise), or UTF-8 (the Linux build in a UTF-8 locale).
constexpr const char* kListenLabels[] = {
    "[\xBC\xE0\xCC\xFD\xB5\xD8\xD6\xB7] http://127.0.0.1:",
    "[\xE7\x9B\x91\xE5\x90\xAC\xE5\x9C\xB0\xE5\x9D\x80] http://127.0.0.1:",
};

}  // namespace

// With `expect_start` false it returns right after the fork, for tests in which the server should
// refuse to run; the port is then not read.
ServerProcess::ServerProcess(std::vector<std::string> extra_args, std::string listen_url, bool expect_start,
                             std::vector<std::string> env) {
    // This holds for the whole test program, and an ignored signal stays ignored in the child
    // across exec.
    signal(SIGPIPE, SIG_IGN);
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    std::vector<std::string> args = ServerCommand();
    // Port 0 lets the system pick a free port, so several servers can run at once.
    args.insert(args.end(), {"--listen", listen_url.empty() ? "http://127.0.0.1:0" : listen_url});
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // The child's environment is prepared here: after fork only exec runs.
    std::vector<std::string> environment = env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // The name keeps its '=' so that only whole names match: "PATH=" is replaced by a "PATH="
        // entry but not by "PATHEXT=".
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& e : env) replaced = replaced || e.compare(0, name.size(), name) == 0;
        if (!replaced) environment.push_back(text);
    }
    // These pointers refer into `environment`, which must not change until the exec.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Both output streams share one pipe, so the text is kept in the order it was written to
        // the pipe.
        dup2(pipe_fds[1], 1);
        dup2(pipe_fds[1], 2);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // execve does not search PATH, so the first argument must be a path to the program.
        execve(argv[0], argv.data(), envp.data());
        // _exit skips the exit handlers inherited from the parent, which would otherwise remove
        // the parent's temporary directory. 127 is the shell's status for a command that could not
        // be run.
        _exit(127);
    }
    // While the parent held a write end, the reader would never see end of file.
    close(pipe_fds[1]);
    out_fd_ = pipe_fds[0];
    reader_ = std::thread([this] { Drain(); });
    if (!expect_start) return;
    const auto start = Clock::now();
    while (MsSince(start) < 15000) {
        {
            // The lock covers this block only. The reader needs it to append, so joining the
            // reader below while holding it could hang.
            std::lock_guard<std::mutex> lock(mutex_);
            for (const char* label : kListenLabels) {
                auto at = output_.find(label);
                if (at == std::string::npos) continue;
                // The port is read only once its line is complete; otherwise "80" could be taken
                // from a half-received "8080".
                auto eol = output_.find('\n', at);
                if (eol != std::string::npos) {
                    port_ = static_cast<uint16_t>(std::stoi(output_.substr(at + std::strlen(label))));
                    return;
                }
            }
        }
        int status = 0;
        // An early exit ends the wait at once instead of after 15 seconds. Death by a signal is
        // reported as 128 plus its number, so SIGSEGV (11) gives 139.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            stop_reading_.store(true);
            // Joined first so that the failure message below holds all the output.
            if (reader_.joinable()) reader_.join();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "server did not start; output:\n" << Output();
}

void ServerProcess::Drain() {
    // Reads until end of file, or until the process has ended and the pipe is
    // quiet: helper processes that a launcher starts (Wine's, for instance)
    // may inherit the pipe and keep it open after the server is gone.
    char buffer[4096];
    for (;;) {
        pollfd p{out_fd_, POLLIN, 0};
        const int ready = poll(&p, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        // The stop flag counts only when 50 ms pass with nothing to read, so output already in the
        // pipe is still collected.
        if (ready == 0) {
            if (stop_reading_.load()) break;
            continue;
        }
        ssize_t n = read(out_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
    }
}

std::string ServerProcess::Output() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The Windows C run-time writes text-mode line ends ("\r\n").
    std::string text;
    text.reserve(output_.size());
    // Only a '\r' directly before '\n' is dropped. Working on the whole buffer handles a pair that
    // was split between two reads.
    for (size_t i = 0; i < output_.size(); ++i)
        if (!(output_[i] == '\r' && i + 1 < output_.size() && output_[i + 1] == '\n')) text += output_[i];
    return text;
}

// Searches everything printed so far, so text from before the call also matches. It looks once
// before checking the time, even with a timeout of 0.
bool ServerProcess::WaitForOutput(const std::string& text, int timeout_ms) {
    const auto start = Clock::now();
    for (;;) {
        if (Output().find(text) != std::string::npos) return true;
        if (MsSince(start) > timeout_ms) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns -1 while the child is still running, and may then be called again. The status is kept
// because a child can be reaped only once.
int ServerProcess::Wait(int timeout_ms) {
    if (exited_) return exit_status_;
    if (pid_ <= 0) return -1;
    const auto start = Clock::now();
    while (MsSince(start) <= timeout_ms) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            stop_reading_.store(true);
            if (reader_.joinable()) reader_.join();  // all output has arrived
            return exit_status_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
}

// For a child already reaped no signal is sent, as its process number may belong to another
// process by now; the stored status is returned.
int ServerProcess::Stop(int sig, int timeout_ms) {
    if (!exited_ && pid_ > 0) kill(pid_, sig);
    return Wait(timeout_ms);
}

// A test that has already collected the status through Wait() or Stop() judges it itself; no check
// is made here then.
ServerProcess::~ServerProcess() {
    if (!exited_ && pid_ > 0) {
        const int status = Stop(SIGINT, 5000);
        if (status < 0) {
            // `status` stays -1 after the kill, so a server that ignored SIGINT for 5 seconds
            // fails the test below.
            kill(pid_, SIGKILL);
            Wait(5000);
        }
        // A server that was still serving must stop cleanly; anything else
        // (a sanitizer report at exit, a crash on shutdown) fails the test.
        if (status != 0) ADD_FAILURE() << "server exit status " << status << "; output:\n" << Output();
    }
    // The order matters: the descriptor may be closed only after the join, since the reader is
    // still polling it until then.
    stop_reading_.store(true);
    if (reader_.joinable()) reader_.join();
    if (out_fd_ >= 0) close(out_fd_);
}

namespace {
// Bytes received past the end of a response, kept for the next read on the
// same connection (pipelined replies).
std::string& Leftover(int fd) {
    // Kept per thread, so replies on one connection must all be read by the same thread.
    thread_local std::map<int, std::string> leftovers;
    return leftovers[fd];
}
}  // namespace

int ConnectLoopback(uint16_t port) {
    // Close-on-exec keeps a server started later from inheriting this connection and holding it
    // open.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Small pieces of a request are sent at once instead of being held back to be merged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Descriptor numbers are reused, so bytes left from an earlier connection with this number
    // must go.
    Leftover(fd).clear();
    return fd;
}

// send may take only part of the data, so the loop continues from what was accepted. False means
// that an unknown part may have been sent.
bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The timeout applies to each wait, so a peer that keeps sending can hold this longer. Bytes kept
// by ReadResponse() are not included.
std::string ReadAll(int fd, int timeout_ms) {
    std::string data;
    char buffer[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    return data;
}

// `timeout_ms` limits the whole response. On a timeout or an early close the status is 0 and the
// body holds the raw bytes received so far, headers included.
HttpResponse ReadResponse(int fd, int timeout_ms) {
    HttpResponse response;
    std::string data;
    data.swap(Leftover(fd));
    char buffer[65536];
    size_t header_end = std::string::npos;
    size_t content_length = 0;
    const auto start = Clock::now();
    for (;;) {
        if (header_end == std::string::npos) {
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                response.headers = data.substr(0, header_end);
                // The status code follows the 9 characters of "HTTP/1.1 ".
                response.status = std::atoi(response.headers.c_str() + 9);
                std::string lower = response.headers;
                for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // Searched in a lowercase copy because header names ignore case. Without the
                // header the length stays 0, and bytes after the headers count as the next reply.
                auto at = lower.find("content-length:");
                if (at != std::string::npos) content_length = std::strtoul(lower.c_str() + at + 15, nullptr, 10);
                // Large bodies arrive without regrowth (up to 1 GiB reserved on the server's word).
                data.reserve(header_end + 4 + std::min<size_t>(content_length, size_t{1} << 30));
            }
        }
        if (header_end != std::string::npos && data.size() >= header_end + 4 + content_length) {
            response.body = data.substr(header_end + 4, content_length);
            // With pipelined replies one read can hold the start of the next, which is stored for
            // the next call.
            Leftover(fd) = data.substr(header_end + 4 + content_length);
            return response;
        }
        const int64_t left = timeout_ms - MsSince(start);
        pollfd p{fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<size_t>(n));
    }
    response.status = 0;
    response.body = data;
    return response;
}

// Uses a new connection each time. If connecting or sending fails, a default-constructed response
// is returned.
HttpResponse Exchange(uint16_t port, const std::string& raw_request, int timeout_ms) {
    int fd = ConnectLoopback(port);
    if (fd < 0) return {};
    HttpResponse response;
    if (SendAll(fd, raw_request)) response = ReadResponse(fd, timeout_ms);
    close(fd);
    return response;
}

// `headers` is inserted as it is, so each line in it must end with "\r\n".
HttpResponse ServerProcess::Request(const std::string& method, const std::string& target, const std::string& body,
                                    const std::string& headers) const {
    std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers;
    // A POST states its length even when the body is empty, as "Content-Length: 0".
    if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    return Exchange(port_, raw);
}

HttpResponse ServerProcess::Post(const std::string& body) const { return Request("POST", "/", body); }

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buffer[8];
            std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
            out += buffer;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Every parameter is sent as a JSON string, numbers included: "16" goes out with its quotes.
std::string JsonRequest(const std::string& interface, const std::vector<std::string>& params) {
    std::string body = "{\"class\":\"PE\",\"interface\":" + JsonQuote(interface) + ",\"params\":[";
    for (size_t i = 0; i < params.size(); ++i) body += (i ? "," : "") + JsonQuote(params[i]);
    return body + "]}";
}

HttpResponse ServerProcess::Call(const std::string& interface, const std::vector<std::string>& params,
                                 const std::string& headers) const {
    std::vector<std::string> translated = params;
    // Only the first parameter of "Open" goes through ServerPath; other calls send their
    // parameters unchanged.
    if (interface == "Open" && !params.empty()) translated[0] = ServerPath(params[0]);
    return Request("POST", "/", JsonRequest(interface, translated), headers);
}

// Started on first use. The pointer is static so that the exit handler, which captures nothing,
// can reach it.
ServerProcess& SharedServer() {
    static ServerProcess* server = new ServerProcess();  // stopped by the atexit below
    static bool registered = [] {
        std::atexit([] {
            // After the tests have run a failure can only show in the exit status.
            const int status = server->Stop(SIGINT, 5000);
            if (status != 0) {
                std::fprintf(stderr, "shared server exit status %d; output:\n%s\n", status, server->Output().c_str());
                // The handler already runs inside exit, which must not be called again, so _Exit
                // sets the failing status directly.
                std::_Exit(1);
            }
            delete server;
        });
        return true;
    }();
    (void)registered;
    return *server;
}

HttpResponse Call(const std::string& interface, const std::vector<std::string>& params) {
    return SharedServer().Call(interface, params);
}

// A failed ASSERT returns from this function only; the calling test goes on unless it checks for a
// fatal failure.
void OpenOnShared(const std::string& path) {
    HttpResponse r = Call("Open", {path});
    ASSERT_EQ(r.status, 200) << r.body;
}

// `result` is inserted as raw JSON, so a string value must already be quoted.
std::string Envelope(const std::string& status, const std::string& result) {
    return "{\"status\":\"" + status + "\",\"result\":" + result + "}";
}

// Removes the last timestamp member with its leading comma: {"result":1,"timestamp":12.5} becomes
// {"result":1}. A body without one is returned unchanged.
std::string WithoutTimestamp(const std::string& body) {
    const std::string key = ",\"timestamp\":";
    auto at = body.rfind(key);
    if (at == std::string::npos) return body;
    auto end = at + key.size();
    while (end < body.size() && (std::isdigit(static_cast<unsigned char>(body[end])) || body[end] == '.' ||
                                 body[end] == 'e' || body[end] == '+'))
        ++end;
    return body.substr(0, at) + body.substr(end);
}

}  // namespace tarnwick::test
