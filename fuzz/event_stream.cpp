// The A2A event stream reader, fed any response body. It reads to the end (or
// to a final event) and never fails; every event it reports has a JSON line
// that parses. Approvals in the body are answered on a cancelled context, so
// no request leaves the process.
#include "assistant/stream.h"
#include "base/json_reader.h"
#include "fuzz/fuzz_check.h"
#include "net/line_source.h"

#include <stop_token>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  net::StringLineSource body(fuzz::text(data, size), 64 * 1024);
  assistant::NopLogger logger;
  std::stop_source cancelled;
  cancelled.request_stop();
  std::vector<std::string> lines;
  const assistant::StreamResult result = assistant::processA2ASSEStream(
      body, cancelled.get_token(), {}, 30, logger, "http://127.0.0.1:9", "token", nullptr,
      [&](const assistant::StreamEvent& e) { lines.push_back(assistant::streamEventJSON(e)); });
  (void)result;
  for (const std::string& line : lines) {
    base::json::Document doc;
    fuzz::check(doc.parse(line).has_value(), fmt::format("event line is not JSON: {}", line));
    fuzz::check(doc.root().isObject(), fmt::format("event line is not an object: {}", line));
  }
  return 0;
}
