/*
 * Implements the CLI service client. Each public call builds a compact JSON body with
 * WireJsonWriter, sends one POST through the shared HttpClient via exchange, and applies
 * checkStatus; poll and refreshToken then decode the {status, data, error} envelope with
 * decodeEnvelope before reading typed fields. Every call except refreshToken carries the client's
 * bearer token. encodeTools produces the tools array both for registerTools and for
 * computeToolsHash, so a hash from computeToolsHash is the digest of exactly the array
 * registration sends. Errors are wrapped with a prefix naming the failing step: building the
 * request, sending it, reading it, its status, or parsing.
 */
#include "cliservice/client.h"

#include "base/crypto.h"
#include "base/json_reader.h"
#include "base/wire_json.h"
#include "net/http.h"

#include <fmt/format.h>

#include <chrono>

namespace cliservice {
namespace {

using base::Errc;
using Json = base::json::Value;

// Timeout given to the client's HttpClient; each call's stop token and deadline are passed
// separately to exchange.
constexpr auto kTimeout = std::chrono::seconds(30);
constexpr std::string_view kPrefix = "/api/cli/v1";

// Selects the status rules in checkStatus: only claim and refresh have rules of their own, the
// others get just the generic ones.
enum class Call { poll, registerTools, claim, submit, refresh };

// Status and full body of one response; the body is kept both for envelope decoding and for
// quoting in status errors.
struct Exchange {
  int status = 0;
  std::string body;
};

base::Error error(Errc code, std::string message) { return base::Error{code, std::move(message)}; }

// Sends one request and reads the whole body, with the call's error texts.
base::Result<Exchange> exchange(const net::HttpClient& http, net::Request request, std::stop_token stop,
                                base::Deadline deadline) {
  auto stream = http.open(request, stop, deadline);
  if (!stream) {
    // invalidInput from open is reported as a request that could not be built, as the tests show
    // for the endpoint "not a url", while other failures such as a refused connection or a
    // cancelled stop token become "request failed".
    if (stream.error().code == Errc::invalidInput) return base::wrapped(stream.error(), "failed to create request");
    return base::wrapped(stream.error(), "request failed");
  }
  // The whole body is read before any status check, so a non-200 answer can be quoted in its error
  // message.
  auto body = (*stream)->readAll();
  if (!body) return base::wrapped(body.error(), "failed to read response");
  return Exchange{(*stream)->status(), std::move(*body)};
}

// The status rules shared by every call; returns true when a 200 body must be decoded.
base::Status checkStatus(Call call, const Exchange& ex) {
  // 401 is checked first for every call, so a claim answered 401 reports authentication failure
  // rather than a claim-specific error. Refresh gets its own text because it sends no
  // Authorization header and authenticates with the refresh token in its body.
  if (ex.status == 401) {
    if (call == Call::refresh)
      return std::unexpected(error(Errc::permission, "refresh failed: invalid or expired refresh token"));
    return std::unexpected(error(Errc::permission, "authentication failed: invalid or expired token"));
  }
  // 409 and 404 have meanings only for claim; for the other calls they fall through to the generic
  // rule, e.g. a poll answered 404 "gone" gives "unexpected status 404: gone".
  if (call == Call::claim && ex.status == 409)
    return std::unexpected(error(Errc::invalidInput, "request already claimed"));
  if (call == Call::claim && ex.status == 404)
    return std::unexpected(error(Errc::notFound, "request not found or expired"));
  // Any other non-200 status, other 2xx codes included, is an httpStatus error carrying the raw
  // body.
  if (ex.status != 200)
    return std::unexpected(error(Errc::httpStatus, fmt::format("unexpected status {}: {}", ex.status, ex.body)));
  return {};
}

// Every decode failure uses invalidInput and the prefix "failed to parse X: ", where `what` is
// "response" for the envelope or the call's own response name for its data.
base::Error parseError(std::string_view what, std::string message) {
  return error(Errc::invalidInput, fmt::format("failed to parse {}: {}", what, message));
}

// The envelope {status, data, error}; the data member, or nullptr when absent.
// `doc` keeps the parsed body.
base::Result<const Json*> decodeEnvelope(const std::string& body, base::json::Document& doc) {
  if (auto parsed = doc.parse(body); !parsed) return std::unexpected(parseError("response", parsed.error().message));
  const Json& envelope = doc.root();
  if (!envelope.isObject()) return std::unexpected(parseError("response", "response is not a JSON object"));
  // When present, status and error must be strings or null; any other type fails before the
  // success check, e.g. {"status":true} gives "field status is not a string".
  for (const char* key : {"status", "error"}) {
    const Json* m = envelope.find(key);
    if (m && !m->isString() && !m->isNull())
      return std::unexpected(parseError("response", fmt::format("field {} is not a string", key)));
  }
  auto field = [&](const char* key) -> std::string_view {
    const Json* m = envelope.find(key);
    return m && m->isString() ? m->text : std::string_view();
  };
  // A missing or null status reads as empty and so counts as failure; a missing error reads as
  // empty too, so {"status":"error"} yields "API error: ".
  if (field("status") != "success")
    return std::unexpected(error(Errc::httpStatus, fmt::format("API error: {}", field("error"))));
  // Yields nullptr when data is absent; a data member that is present but null is returned as a
  // null value and left to the caller.
  return envelope.find("data");
}

// Reads the string member `key` into `out`; absent or null leaves it empty.
base::Status stringField(const Json& obj, const char* key, std::string& out) {
  const Json* m = obj.find(key);
  if (!m || m->isNull()) return {};
  if (!m->isString()) return base::fail(Errc::invalidInput, fmt::format("field {} is not a string", key));
  // The value is copied because `obj` lives in a Document that the caller discards after decoding.
  out = std::string(m->text);
  return {};
}

// Reads the fields in the order given and stops at the first failure, so outputs before the
// failing key may already be filled when an error is returned.
base::Status stringFields(const Json& obj, std::initializer_list<std::pair<const char*, std::string*>> fields) {
  for (auto [key, out] : fields) {
    if (auto st = stringField(obj, key, *out); !st) return st;
  }
  return {};
}

// Optional members are written only when non-empty or set, so a tool with no description, schema
// or annotations encodes as just {"name":...}. The key order is fixed, which matters because the
// encoded bytes are hashed.
void writeTool(base::WireJsonWriter& w, const MCPTool& tool, const std::string& compactSchema) {
  w.beginObject().key("name").string(tool.name);
  if (!tool.description.empty()) w.key("description").string(tool.description);
  // The schema is already compacted JSON and is inserted raw as a nested value, not as a quoted
  // string.
  if (!compactSchema.empty()) w.key("inputSchema").raw(compactSchema);
  if (tool.annotations) {
    const ToolAnnotations& a = *tool.annotations;
    w.key("annotations").beginObject();
    if (a.readOnlyHint) w.key("readOnlyHint").boolean(*a.readOnlyHint);
    if (a.destructiveHint) w.key("destructiveHint").boolean(*a.destructiveHint);
    if (a.idempotentHint) w.key("idempotentHint").boolean(*a.idempotentHint);
    if (a.openWorldHint) w.key("openWorldHint").boolean(*a.openWorldHint);
    w.endObject();
  }
  w.endObject();
}

}  // namespace

// Endpoint and token are stored without checks; a malformed endpoint shows up only when the first
// call tries to open a request.
Client::Client(std::string endpoint, std::string token, std::string caFile)
    : endpoint_(std::move(endpoint)),
      token_(std::move(token)),
      http_(std::make_unique<net::HttpClient>(net::ClientOptions{.timeout = kTimeout, .caFile = std::move(caFile)})) {}
Client::~Client() = default;

// The new client is constructed without a CA file, and its HttpClient is then overwritten by a
// copy of this client's, so the settings it uses come from this client rather than from that
// constructor call.
Client Client::withToken(std::string token) const {
  Client next(endpoint_, std::move(token));
  *next.http_ = *http_;
  return next;
}

Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

// Each schema is re-compacted so whitespace in the caller's JSON changes neither the encoding nor
// the hash, e.g. "{ \"type\": \"object\" }" becomes {"type":"object"}. One invalid schema fails
// the whole encoding, naming the tool.
base::Result<std::string> encodeTools(const std::vector<MCPTool>& tools) {
  base::WireJsonWriter w;
  w.beginArray();
  for (const MCPTool& tool : tools) {
    std::string schema;
    if (!tool.inputSchema.empty()) {
      auto compact = base::compactJson(tool.inputSchema);
      if (!compact) return base::wrapped(compact.error(), fmt::format("invalid input schema of tool {}", tool.name));
      schema = std::move(*compact);
    }
    writeTool(w, tool, schema);
  }
  w.endArray();
  return w.take();
}

// The digest is taken over the exact bytes of encodeTools, so an empty list hashes the two
// characters "[]".
base::Result<std::string> computeToolsHash(const std::vector<MCPTool>& tools) {
  auto encoded = encodeTools(tools);
  if (!encoded) return base::wrapped(encoded.error(), "failed to marshal tools");
  auto digest = base::sha256(*encoded);
  if (!digest) return std::unexpected(digest.error());
  std::string hex;
  hex.reserve(2 * digest->size());
  // Each byte becomes two lower-case hex digits, giving 64 characters for the 32-byte SHA-256
  // digest.
  for (unsigned char b : *digest) hex += fmt::format("{:02x}", b);
  return hex;
}

base::Result<PollResponse> Client::poll(const std::string& toolsHash, std::stop_token stop,
                                        base::Deadline deadline) const {
  base::WireJsonWriter body;
  body.beginObject();
  // An empty hash omits the key entirely, so the body is just {}.
  if (!toolsHash.empty()) body.key("tools_hash").string(toolsHash);
  body.endObject();
  net::Request req{.method = "POST", .url = endpoint_ + std::string(kPrefix) + "/tunnel/poll", .body = body.take()};
  req.headers.set("Authorization", "Bearer " + token_);
  req.headers.set("Content-Type", "application/json");
  auto ex = exchange(*http_, std::move(req), stop, deadline);
  if (!ex) return std::unexpected(ex.error());
  // The status is checked before the envelope is parsed, so a non-200 body is never decoded.
  if (auto st = checkStatus(Call::poll, *ex); !st) return std::unexpected(st.error());
  base::json::Document doc;
  auto data = decodeEnvelope(ex->body, doc);
  if (!data) return std::unexpected(data.error());
  // Checks the data's types; its error messages are given the "failed to parse poll response"
  // prefix below.
  auto decode = [](const Json& d) -> base::Result<PollResponse> {
    PollResponse out;
    if (!d.isObject()) return base::fail(Errc::invalidInput, "poll data is not a JSON object");
    // An absent or null send_tools leaves sendTools false; any other non-boolean is an error
    // naming the actual type.
    if (const Json* send = d.find("send_tools"); send && !send->isNull()) {
      if (send->type != base::json::Type::boolean) {
        return base::fail(Errc::invalidInput, fmt::format("type must be boolean, but is {}", send->typeName()));
      }
      out.sendTools = send->boolean;
    }
    if (const Json* r = d.find("request"); r && !r->isNull()) {
      if (!r->isObject()) return base::fail(Errc::invalidInput, "request is not a JSON object");
      PendingRequest p;
      auto st = stringFields(*r, {{"id", &p.id}, {"tool", &p.tool}, {"action", &p.action}});
      if (!st) return std::unexpected(st.error());
      // The tool gets the input exactly as the server sent it.
      if (const Json* in = r->find("input")) p.input = std::string(in->raw);
      // Timestamps are read as plain strings and are not parsed or compared here.
      st = stringFields(*r, {{"created_at", &p.createdAt}, {"expires_at", &p.expiresAt}});
      if (!st) return std::unexpected(st.error());
      out.request = std::move(p);
    }
    return out;
  };
  // Missing or null data means there is nothing to do: no request and sendTools false.
  if (!*data || (*data)->isNull()) return PollResponse{};
  auto out = decode(**data);
  if (!out) return std::unexpected(parseError("poll response", out.error().message));
  return out;
}

base::Status Client::registerTools(const std::vector<MCPTool>& tools, const std::string& toolsHash,
                                   std::stop_token stop, base::Deadline deadline) const {
  // The caller supplies the hash separately; it is not checked against this array.
  auto encoded = encodeTools(tools);
  if (!encoded) return base::wrapped(encoded.error(), "failed to marshal tools");
  base::WireJsonWriter body;
  // The array is inserted raw, so the request carries the same bytes that computeToolsHash
  // digests.
  body.beginObject().key("tools").raw(*encoded).key("tools_hash").string(toolsHash).endObject();
  net::Request req{.method = "POST", .url = endpoint_ + std::string(kPrefix) + "/tunnel/tools", .body = body.take()};
  req.headers.set("Authorization", "Bearer " + token_);
  req.headers.set("Content-Type", "application/json");
  auto ex = exchange(*http_, std::move(req), stop, deadline);
  if (!ex) return std::unexpected(ex.error());
  return checkStatus(Call::registerTools, *ex);
}

base::Status Client::claim(const std::string& requestID, std::stop_token stop, base::Deadline deadline) const {
  // Claim sends no body and no Content-Type; requestID is appended to the path as given.
  net::Request req{.method = "POST",
                   .url = endpoint_ + std::string(kPrefix) + "/tunnel/requests/" + requestID + "/claim"};
  req.headers.set("Authorization", "Bearer " + token_);
  auto ex = exchange(*http_, std::move(req), stop, deadline);
  if (!ex) return std::unexpected(ex.error());
  return checkStatus(Call::claim, *ex);
}

base::Status Client::submitResult(const std::string& requestID, std::string_view rawResult, std::stop_token stop,
                                  base::Deadline deadline) const {
  return submitResultOrError(requestID, rawResult, {}, stop, deadline);
}

base::Status Client::submitError(const std::string& requestID, std::string_view errorText, std::stop_token stop,
                                 base::Deadline deadline) const {
  return submitResultOrError(requestID, {}, errorText, stop, deadline);
}

base::Status Client::submitResultOrError(const std::string& requestID, std::string_view rawResult,
                                         std::string_view errorText, std::stop_token stop,
                                         base::Deadline deadline) const {
  base::WireJsonWriter body;
  body.beginObject();
  // A non-empty errorText takes precedence over rawResult; when both are empty the result is sent
  // as null.
  if (!errorText.empty()) {
    body.key("error").string(errorText);
  } else if (rawResult.empty()) {
    body.key("result").null();
  } else {
    // An invalid result fails here, before any request is sent.
    auto compact = base::compactJson(rawResult);
    if (!compact) return base::wrapped(compact.error(), "failed to marshal payload");
    body.key("result").raw(*compact);
  }
  body.endObject();
  net::Request req{.method = "POST",
                   .url = endpoint_ + std::string(kPrefix) + "/tunnel/requests/" + requestID + "/result",
                   .body = body.take()};
  req.headers.set("Authorization", "Bearer " + token_);
  req.headers.set("Content-Type", "application/json");
  auto ex = exchange(*http_, std::move(req), stop, deadline);
  if (!ex) return std::unexpected(ex.error());
  return checkStatus(Call::submit, *ex);
}

base::Result<RefreshTokenResponse> Client::refreshToken(const std::string& refreshToken, std::stop_token stop,
                                                        base::Deadline deadline) const {
  base::WireJsonWriter body;
  body.beginObject().key("refresh_token").string(refreshToken).endObject();
  // No Authorization header is set; the refresh token travels only in the body.
  net::Request req{.method = "POST", .url = endpoint_ + std::string(kPrefix) + "/auth/refresh", .body = body.take()};
  req.headers.set("Content-Type", "application/json");
  auto ex = exchange(*http_, std::move(req), stop, deadline);
  if (!ex) return std::unexpected(ex.error());
  if (auto st = checkStatus(Call::refresh, *ex); !st) return std::unexpected(st.error());
  base::json::Document doc;
  auto data = decodeEnvelope(ex->body, doc);
  if (!data) return std::unexpected(data.error());
  // Unlike poll, absent data is an error here; a null data member then fails the object check
  // below.
  if (!*data) return std::unexpected(parseError("refresh response", "unexpected end of JSON input"));
  const Json& d = **data;
  if (!d.isObject()) return std::unexpected(parseError("refresh response", "refresh data is not a JSON object"));
  RefreshTokenResponse out;
  auto st = stringFields(d, {{"token", &out.token},
                             {"refresh_token", &out.refreshToken},
                             {"tenant", &out.tenant},
                             {"email", &out.email},
                             {"expires_at", &out.expiresAt},
                             {"refresh_expires_at", &out.refreshExpiresAt}});
  // Absent or null fields are not errors and are left empty; only a wrongly typed field fails.
  if (!st) return std::unexpected(parseError("refresh response", st.error().message));
  return out;
}

}  // namespace cliservice
