/*
 * Turns parsed JSON values into the A2A wire records, approval requests and JSON-RPC errors, with
 * one decode overload per record. Each decode accepts only an object or null, then reads its
 * members through getString, getBool, getInt, getList and getRaw. It returns the error of the
 * first member whose JSON type does not fit, and fields read before that stay filled in `out`.
 * Nested records recurse through the same overloads, and getList calls decode once per array item.
 */
#include "assistant/wire.h"

#include <fmt/format.h>

namespace assistant::wire {

namespace {

// Declared ahead so that getList and the public overloads can call them. The using-declaration
// below brings the header's overloads into this namespace; without it these declarations would
// hide them, and getList could not decode parts or messages.
base::Status decode(const Json& j, A2AFileContent& out);
base::Status decode(const Json& j, A2AStatus& out);
base::Status decode(const Json& j, A2AArtifact& out);
base::Status decode(const Json& j, A2ATaskMetadata& out);
using assistant::wire::decode;

// Example: "index" sent as a string gives `cannot decode member "index": expected integer, got `
// followed by the string value's typeName().
base::Error mismatch(const char* key, const char* want, const Json& got) {
  return {base::Errc::invalidInput,
          fmt::format("cannot decode member \"{}\": expected {}, got {}", key, want, got.typeName())};
}

// Null passes as well as an object. member() already drops null nested members, so this only
// matters for list items and top-level values: a null item in "parts" becomes a default A2APart.
base::Status requireObject(const Json& j, const char* what) {
  if (j.isObject() || j.isNull()) return {};
  return base::fail(base::Errc::invalidInput, fmt::format("cannot decode {} from a JSON {}", what, j.typeName()));
}

// The member `key`, or nullptr when absent or null.
const Json* member(const Json& obj, const char* key) {
  // Absent and null are treated alike, so the getters leave the field as it was in both cases
  // rather than clearing it.
  const Json* m = obj.find(key);
  if (m == nullptr || m->isNull()) return nullptr;
  return m;
}

base::Status getBool(const Json& obj, const char* key, bool& out) {
  const Json* m = member(obj, key);
  if (!m) return {};
  if (m->type != base::json::Type::boolean) return std::unexpected(mismatch(key, "boolean", *m));
  out = m->boolean;
  return {};
}

template <class Int>
base::Status getInt(const Json& obj, const char* key, Int& out) {
  const Json* m = member(obj, key);
  if (!m) return {};
  // A number whose `integral` flag is false, such as 1.5, is refused as "integer". The stored
  // integer is then cast to the field's type: int for an artifact index, long long for an error
  // code.
  if (m->type != base::json::Type::number || !m->integral) return std::unexpected(mismatch(key, "integer", *m));
  out = static_cast<Int>(m->integer);
  return {};
}

// Raw JSON: present (even as null) keeps its text as it was sent.
void getRaw(const Json& obj, const char* key, std::string& out) {
  // Uses find rather than member, so any JSON type is accepted and nothing can fail here. That is
  // why getRaw returns no status.
  if (const Json* m = obj.find(key)) out = std::string(m->raw);
}

template <class T>
base::Status getList(const Json& obj, const char* key, std::vector<T>& out) {
  const Json* m = member(obj, key);
  if (!m) return {};
  if (!m->isArray()) return std::unexpected(mismatch(key, "array", *m));
  // The list is cleared only after the member proved to be an array. If an item fails, the items
  // decoded before it stay in `out`.
  out.clear();
  out.reserve(m->items.size());
  for (const Json& item : m->items) {
    T value;
    auto st = decode(item, value);
    if (!st) return st;
    out.push_back(std::move(value));
  }
  return {};
}

base::Status decode(const Json& j, A2AFileContent& out) {
  if (auto st = requireObject(j, "file"); !st) return st;
  for (auto [key, field] : {std::pair{"name", &out.name}, std::pair{"mimeType", &out.mimeType},
                            std::pair{"bytes", &out.bytes}, std::pair{"uri", &out.uri}}) {
    if (auto st = getString(j, key, *field); !st) return st;
  }
  return {};
}

base::Status decode(const Json& j, A2AStatus& out) {
  if (auto st = requireObject(j, "status"); !st) return st;
  if (auto st = getString(j, "state", out.state); !st) return st;
  // The optional is set only when "message" is present and not null. A failing message leaves
  // `out.message` unset.
  if (const Json* m = member(j, "message")) {
    A2AMessage msg;
    if (auto st = decode(*m, msg); !st) return st;
    out.message = std::move(msg);
  }
  return {};
}

base::Status decode(const Json& j, A2AArtifact& out) {
  if (auto st = requireObject(j, "artifact"); !st) return st;
  for (auto [key, field] : {std::pair{"kind", &out.kind}, std::pair{"artifactId", &out.artifactID},
                            std::pair{"name", &out.name}, std::pair{"description", &out.description}}) {
    if (auto st = getString(j, key, *field); !st) return st;
  }
  if (auto st = getList(j, "parts", out.parts); !st) return st;
  if (auto st = getInt(j, "index", out.index); !st) return st;
  if (auto st = getBool(j, "lastChunk", out.lastChunk); !st) return st;
  // Artifact metadata is kept raw whatever its JSON type; a message's metadata must be an object.
  getRaw(j, "metadata", out.metadata);
  return {};
}

base::Status decode(const Json& j, A2ATaskMetadata& out) {
  if (auto st = requireObject(j, "metadata"); !st) return st;
  return getString(j, "error", out.error);
}

}  // namespace

base::Status getString(const Json& obj, const char* key, std::string& out) {
  const Json* m = member(obj, key);
  if (!m) return {};
  if (!m->isString()) return std::unexpected(mismatch(key, "string", *m));
  out.assign(m->text);
  return {};
}

base::Status decode(const Json& j, A2APart& out) {
  if (auto st = requireObject(j, "part"); !st) return st;
  if (auto st = getString(j, "kind", out.kind); !st) return st;
  if (auto st = getString(j, "text", out.text); !st) return st;
  // `file` stays empty unless a non-null "file" member decodes fully.
  if (const Json* m = member(j, "file")) {
    A2AFileContent file;
    if (auto st = decode(*m, file); !st) return st;
    out.file = std::move(file);
  }
  getRaw(j, "data", out.data);
  getRaw(j, "metadata", out.metadata);
  return {};
}

base::Status decode(const Json& j, A2AMessage& out) {
  if (auto st = requireObject(j, "message"); !st) return st;
  if (auto st = getString(j, "kind", out.kind); !st) return st;
  if (auto st = getString(j, "role", out.role); !st) return st;
  if (auto st = getList(j, "parts", out.parts); !st) return st;
  if (auto st = getString(j, "messageId", out.messageID); !st) return st;
  if (auto st = getString(j, "taskId", out.taskID); !st) return st;
  if (auto st = getString(j, "contextId", out.contextID); !st) return st;
  if (const Json* m = member(j, "metadata")) {
    // A string or array here fails the whole message, while a part keeps metadata of any type.
    if (!m->isObject()) return std::unexpected(mismatch("metadata", "object", *m));
    out.metadata = std::string(m->raw);
  }
  return {};
}

base::Status decode(const Json& j, A2AStatusUpdate& out) {
  if (auto st = requireObject(j, "status-update"); !st) return st;
  for (auto [key, field] :
       {std::pair{"kind", &out.kind}, std::pair{"taskId", &out.taskID}, std::pair{"contextId", &out.contextID}}) {
    if (auto st = getString(j, key, *field); !st) return st;
  }
  if (const Json* m = member(j, "status")) {
    // Decodes straight into `out.status`, so a failure part-way leaves it partly filled.
    if (auto st = decode(*m, out.status); !st) return st;
  }
  // "final" is read last, and its status is the record's result.
  return getBool(j, "final", out.final);
}

base::Status decode(const Json& j, A2AArtifactUpdate& out) {
  if (auto st = requireObject(j, "artifact-update"); !st) return st;
  for (auto [key, field] :
       {std::pair{"kind", &out.kind}, std::pair{"taskId", &out.taskID}, std::pair{"contextId", &out.contextID}}) {
    if (auto st = getString(j, key, *field); !st) return st;
  }
  if (const Json* m = member(j, "artifact")) {
    if (auto st = decode(*m, out.artifact); !st) return st;
  }
  if (auto st = getBool(j, "append", out.append); !st) return st;
  return getBool(j, "lastChunk", out.lastChunk);
}

base::Status decode(const Json& j, A2ATask& out) {
  if (auto st = requireObject(j, "task"); !st) return st;
  for (auto [key, field] :
       {std::pair{"kind", &out.kind}, std::pair{"id", &out.id}, std::pair{"contextId", &out.contextID}}) {
    if (auto st = getString(j, key, *field); !st) return st;
  }
  if (const Json* m = member(j, "status")) {
    if (auto st = decode(*m, out.status); !st) return st;
  }
  // Each artifact and history entry goes through the matching decode overload. A null entry yields
  // a default record.
  if (auto st = getList(j, "artifacts", out.artifacts); !st) return st;
  if (auto st = getList(j, "history", out.history); !st) return st;
  if (const Json* m = member(j, "metadata")) {
    A2ATaskMetadata meta;
    if (auto st = decode(*m, meta); !st) return st;
    out.metadata = std::move(meta);
  }
  return {};
}

base::Status decode(const Json& j, ApprovalRequest& out) {
  if (auto st = requireObject(j, "approval request"); !st) return st;
  for (auto [key, field] : {std::pair{"id", &out.id}, std::pair{"chatId", &out.chatID},
                            std::pair{"tenantId", &out.tenantID}, std::pair{"userId", &out.userID},
                            std::pair{"toolName", &out.toolName}, std::pair{"description", &out.description}}) {
    if (auto st = getString(j, key, *field); !st) return st;
  }
  // Any JSON value is kept as text, so a tool input of any shape never fails the request.
  getRaw(j, "toolInput", out.toolInput);
  return {};
}

base::Status decode(const Json& j, JSONRPCError& out) {
  if (auto st = requireObject(j, "error"); !st) return st;
  // The code must be an integral number; a string or fractional code fails the whole error record.
  if (auto st = getInt(j, "code", out.code); !st) return st;
  if (auto st = getString(j, "message", out.message); !st) return st;
  getRaw(j, "data", out.data);
  return {};
}

}  // namespace assistant::wire
