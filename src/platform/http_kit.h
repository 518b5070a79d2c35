// A small embedded HTTP/1.1 server kit, driven by polling from one thread.
//
// Every callback runs on the thread that calls mg_mgr_poll. Connections keep
// alive, answer pipelined requests in order, accept chunked bodies, and are
// closed on "Connection: close", on malformed HTTP (after a plain 400), on a
// request over the receive limit (without a reply) and after a period with no
// progress.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

struct mg_str {
    const char* buf;
    size_t len;
};

// A complete HTTP request as delivered to the event handler.
struct mg_http_message {
    mg_str method;  // as sent, case preserved
    mg_str uri;     // request target up to, not including, any "?"
    mg_str query;   // after the "?", empty when none
    mg_str body;    // the whole body (de-chunked)
};

struct mg_connection;
using mg_event_handler_t = void (*)(mg_connection* c, int ev, void* ev_data);

// The HTTP-message event: ev_data points to an mg_http_message.
constexpr int MG_EV_HTTP_MSG = 11;

// Limits and console output of a manager. The defaults are the server's.
struct mg_options {
    size_t max_request_bytes = 3u * 1024u * 1024u;  // 3 MiB; over it the connection is closed without a reply
    size_t max_header_bytes = 64u * 1024u;          // request line and headers
    unsigned io_timeout_seconds = 30;               // a request or reply that makes no progress for this long
    bool verbose = false;                           // per-connection lines
};

struct mg_mgr {
    struct Impl;
    Impl* impl = nullptr;
    mg_options options;
};

void mg_mgr_init(mg_mgr* mgr);

// Opens a listening connection on `url` ("http://HOST:PORT"). Returns null
// (after printing a failure line) when the address cannot be bound.
mg_connection* mg_listen(mg_mgr* mgr, const char* url, mg_event_handler_t fn, void* fn_data);

// Makes a listening connection an HTTP/1.1 listener: connections accepted
// from it parse HTTP requests and deliver each as MG_EV_HTTP_MSG.
void mg_set_http_protocol(mg_connection* listener);

// One pass of accepting, reading, writing and closing, waiting at most
// `timeout_ms` for activity. All callbacks run on the calling thread.
void mg_mgr_poll(mg_mgr* mgr, int timeout_ms);

// Queues one HTTP/1.1 reply: status line with the reason phrase, the extra
// headers as given, Content-Length, a blank line and the body formatted from
// `fmt`. Does not close the connection.
void mg_http_reply(mg_connection* c, int status_code, const char* headers, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

// A reply body held without copying: `data` owns (or shares) `len` bytes.
struct mg_buffer {
    std::shared_ptr<const char> data;
    size_t len = 0;

    static mg_buffer FromString(std::string text);
};

// As mg_http_reply with a body that is used as it is (no formatting, no
// copy): the way to send large bodies.
void mg_http_reply_body(mg_connection* c, int status_code, const char* headers, mg_buffer body);

// Closes every connection and releases the manager.
void mg_mgr_free(mg_mgr* mgr);

// The port a listening connection is bound to (useful with port 0).
unsigned short mg_listener_port(const mg_connection* listener);

// The reason phrase of a status code ("OK", "Bad Request", ...).
const char* mg_http_status_reason(int status_code);
