// The pages: server-rendered HTML for a developer's browser, read with a read-scope token (an
// Authorization: Bearer header) or a session made from one at /login.
//
//   GET  /login, POST /login      the token form; a session cookie (HttpOnly, SameSite=Strict)
//   POST /logout                  ends the session (needs the session's form token)
//   GET  /groups                  the app's groups in a window of days, the most frequent first
//   GET  /groups/ID               one group: chart, distributions, its latest tombstone, members
//   GET  /tombstones/ID           one tombstone, symbolized
//   GET  /static/collector.css    the style sheet (the pages run no script)
#pragma once

#include <httplib.h>

#include "server/context.h"

namespace collector {

void add_page_routes(httplib::Server& server, ServerContext& ctx);

}  // namespace collector
