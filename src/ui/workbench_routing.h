// Routing of the workbench listener (--ui-listen): the page, its files and
// the API under /api.
#pragma once

#include <string_view>

#include "server/routing.h"

namespace tarnwick::ui {

// GET / answers the page, GET /assets/PATH one of its files, and a request to
// /api goes through the API's own routing as a request to "/" would (so POST
// /api is exactly POST / of the API listener: same parser, handlers, opened
// file and request mutex). Other methods get the API's 405, other paths its
// 404.
HttpReply RouteWorkbench(std::string_view method, std::string_view path, std::string_view body);

// The event handler registered on the workbench listener.
void WorkbenchHandler(mg_connection* c, int ev, void* ev_data);

}  // namespace tarnwick::ui
