#pragma once
// Internal to assistant/: decoding of wire records from parsed JSON. Decoding
// follows the usual lenient rules of the server's encoder: unknown members
// are ignored, absent or null members leave the field empty, and a member of
// the wrong JSON type fails the whole record.
#include "assistant/types.h"
#include "base/error.h"
#include "base/json_reader.h"

#include <string>
#include <string_view>

namespace assistant::wire {

using Json = base::json::Value;

// Each returns an error (Errc::invalidInput) naming the member that did not
// fit. The value must be an object or null.
base::Status decode(const Json& j, A2APart& out);
base::Status decode(const Json& j, A2AMessage& out);
base::Status decode(const Json& j, A2AStatusUpdate& out);
base::Status decode(const Json& j, A2AArtifactUpdate& out);
base::Status decode(const Json& j, A2ATask& out);
base::Status decode(const Json& j, ApprovalRequest& out);
base::Status decode(const Json& j, JSONRPCError& out);

// Reads one string member. Absent or null: empty and success.
base::Status getString(const Json& obj, const char* key, std::string& out);

}  // namespace assistant::wire
