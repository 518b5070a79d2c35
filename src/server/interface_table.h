// The interface table: one row per interface, the one source of its name,
// number, parameters, parameter check, handler, use of the opened file and
// documentation. Dispatch and the parameter checks (server/request.cpp), the
// fuzz target's requests and `tarnwick-server --list-interfaces` (which
// docs/generate_api.py reads to write API.md, the OpenAPI document, the MCP
// tools and the Python client's methods) all follow from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "frame/handler_result.h"
#include "frame/request_context.h"

namespace tarnwick {

// What an interface does with its session's opened file.
enum class FileUse {
    kNone,   // nothing: runs outside the sessions and their mutex, on an empty file state
    kReads,  // reads or releases it
    kOpens,  // opens a file in it (a new session is made for it)
};

using InterfaceHandler = HandlerResult (*)(RequestContext& context, const Params& params);
// Answers the message of the first fault (the request is then rejected), or
// nothing; may rewrite the parameters.
using ParamCheck = std::optional<std::string> (*)(Params& params);

inline constexpr size_t kMaxInterfaceParams = 5;

// One parameter as the documentation and the clients show it.
struct InterfaceParam {
    const char* name = nullptr;    // the tool and method argument name; null ends the list
    const char* format = nullptr;  // a key of docs/generate_api.py's FORMATS
    const char* text = nullptr;    // what it means
    bool optional = false;         // may be left out (trailing parameters only)
};

// An MCP-only argument that keeps the list's elements whose `key` contains it.
struct ToolFilter {
    const char* name = nullptr;
    const char* key = nullptr;
    const char* text = nullptr;
};

struct InterfaceRow {
    int32_t number = 0;  // 1, 2, ... in table order
    const char* name = nullptr;
    InterfaceHandler handler = nullptr;
    ParamCheck check = nullptr;  // null: no check before the handler
    FileUse file = FileUse::kReads;
    InterfaceParam params[kMaxInterfaceParams] = {};
    // The example request's parameters; {exe}, {dll}, {entry_foa}, {signed},
    // {resources} and {assembly} stand for the sample files and the EXE's
    // entry offset.
    const char* example[kMaxInterfaceParams] = {};
    const char* synopsis = "";  // the parameters in the command-line client's help
    const char* line = "";      // one line on what it answers (the client's help)
    const char* what = "";      // what it answers (API.md, OpenAPI, MCP)
    const char* notes = "";     // the parameters in words (API.md)
    const char* use = "";       // when a caller should use it (MCP)
    const char* items = nullptr;   // the dotted path of the list that grows with the file
    const char* tool = nullptr;    // the MCP tool's name; null: the name in snake case
    const char* opened = nullptr;  // the file the example opens instead of the sample EXE
    ToolFilter filter = {};
};

// Every row, in number order.
std::span<const InterfaceRow> InterfaceTable();

// The row of a number or of a name (compared byte for byte); null when none.
const InterfaceRow* FindInterface(int32_t number);
const InterfaceRow* FindInterface(std::string_view name);

// True for the interfaces that change their session's file (Open, Close):
// they run even when their client has gone before they start.
bool ChangesFile(const InterfaceRow& row);

// The table as one JSON document (`tarnwick-server --list-interfaces`).
std::string InterfaceTableJson();

}  // namespace tarnwick
