#pragma once
// Client of the server's CLI service: polling for tool requests, registering
// the local tool catalogue, claiming a request, posting its result, and
// refreshing the CLI token. Each call is one HTTP exchange bounded by the
// client's own 30-second timeout; there are no retries, no logging and no
// token refresh here. A Client is immutable and may be used from any thread;
// after a token refresh the holder builds a new one.
#include "base/deadline.h"
#include "base/error.h"
#include "cliservice/mcp_tool.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace net {
class HttpClient;
}

namespace cliservice {

struct PendingRequest {
  std::string id;
  std::string tool;
  std::string action;
  std::string input;  // raw JSON, handed to the tool unparsed
  std::string createdAt;
  std::string expiresAt;
};

struct PollResponse {
  std::optional<PendingRequest> request;
  bool sendTools = false;
};

struct RefreshTokenResponse {
  std::string token;
  std::string refreshToken;
  std::string tenant;
  std::string email;
  std::string expiresAt;         // RFC 3339
  std::string refreshExpiresAt;  // RFC 3339
};

class Client {
 public:
  // `New`: no validation; a malformed endpoint surfaces on the first call.
  // `caFile`: certificate authorities to trust instead of the system store,
  // for tests against a throwaway certificate. The client keeps its
  // connection to the service from one call to the next.
  Client(std::string endpoint, std::string token, std::string caFile = {});
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& token() const { return token_; }
  // A new client for the same endpoint with another token (after a refresh);
  // it goes on with this client's connection and settings.
  Client withToken(std::string token) const;

  base::Result<PollResponse> poll(const std::string& toolsHash, std::stop_token stop = {},
                                  base::Deadline deadline = {}) const;
  base::Status registerTools(const std::vector<MCPTool>& tools, const std::string& toolsHash, std::stop_token stop = {},
                             base::Deadline deadline = {}) const;
  // "request already claimed" on 409, "request not found or expired" on 404.
  base::Status claim(const std::string& requestID, std::stop_token stop = {}, base::Deadline deadline = {}) const;
  // `rawResult` is JSON text, sent compacted; empty is sent as null.
  base::Status submitResult(const std::string& requestID, std::string_view rawResult, std::stop_token stop = {},
                            base::Deadline deadline = {}) const;
  base::Status submitError(const std::string& requestID, std::string_view errorText, std::stop_token stop = {},
                           base::Deadline deadline = {}) const;
  // Sent without an Authorization header, whatever token the client holds.
  base::Result<RefreshTokenResponse> refreshToken(const std::string& refreshToken, std::stop_token stop = {},
                                                  base::Deadline deadline = {}) const;

 private:
  base::Status submitResultOrError(const std::string& requestID, std::string_view rawResult, std::string_view errorText,
                                   std::stop_token stop, base::Deadline deadline) const;

  std::string endpoint_;
  std::string token_;
  std::unique_ptr<net::HttpClient> http_;
};

// The catalogue as the compact JSON array that registration sends.
base::Result<std::string> encodeTools(const std::vector<MCPTool>& tools);
// SHA-256 of encodeTools(tools) as 64 lower-case hex digits. Error:
// "failed to marshal tools: %w".
base::Result<std::string> computeToolsHash(const std::vector<MCPTool>& tools);

}  // namespace cliservice
