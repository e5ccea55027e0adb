#pragma once
// The devserver's APIs, each registering its routes on the shared state. The
// server (server.cpp) calls them; they use the shared state (state.h) and
// never each other.
#include "server.h"

namespace devserver {

// The assistant API: the A2A "message/stream" exchange, approval decisions and
// conversation lookups.
void registerAssistantRoutes(Server::Impl& s);
// The CLI service: the tunnel's poll, tool registration, claim and result, and
// the token refresh and code exchange.
void registerCLIServiceRoutes(Server::Impl& s);
// The sign-in pages a browser opens.
void registerSignInRoutes(Server::Impl& s);
// The control interface for tests and demos under /_dev/.
void registerDevControlRoutes(Server::Impl& s);

}  // namespace devserver
