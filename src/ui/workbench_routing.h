// Routing of the workbench listener (--ui-listen): the page, its files and
// the API under /api.
#pragma once

#include "http/message.h"
#include "server/routing.h"

namespace tarnwick::ui {

// GET / answers the page, GET /assets/PATH one of its files, GET
// /interfaces.json the interface table (as --list-interfaces prints it), and a request to
// /api goes through the API's own routing as a request to "/" would (so POST
// /api is exactly POST / of the API listener: same parser, handlers, sessions
// and their opened files, the same order within a session, and the same
// token when `policy` has one). The
// page and its files need no token: the page asks for it. A request from a
// foreign Origin or Host gets the API's 403 (RefuseForeign). Other methods
// get the API's 405, other paths its 404.
// The page and its files are answered at once; a call to /api is left to
// Serve like one of the API listener.
Routed PrepareWorkbench(const http::Request& request, const RoutePolicy& policy);

}  // namespace tarnwick::ui
