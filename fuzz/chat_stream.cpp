// The chat's reader of the A2A event stream, fed any response body. The first
// byte says whether the program ends while the reply streams: 0 (mod 8) never,
// k at the k-th message, which it no longer takes. Whatever the body holds, every
// message carries the exchange's generation, a text chunk is never empty, and the
// exchange ends with exactly one end message (complete or error) and sends
// nothing after it, nor after the program has ended.
#include "chat/model.h"
#include "chat/stream_bridge.h"
#include "fuzz/fuzz_check.h"
#include "net/line_source.h"

#include <stop_token>
#include <string>

namespace {

constexpr int kGeneration = 7;

int generationOf(const tui::Msg& msg) {
  if (const auto* m = msg.as<chat::TextChunkMsg>()) return m->generation;
  if (const auto* m = msg.as<chat::StatusUpdateMsg>()) return m->generation;
  if (const auto* m = msg.as<chat::ToolCallMsg>()) return m->generation;
  if (const auto* m = msg.as<chat::ApprovalRequestMsg>()) return m->generation;
  if (const auto* m = msg.as<chat::ChartDataMsg>()) return m->generation;
  if (const auto* m = msg.as<chat::StreamCompleteMsg>()) return m->generation;
  if (const auto* m = msg.as<chat::StreamErrorMsg>()) return m->generation;
  fuzz::fail("the reader sent a message of another kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Bytes in(fuzz::text(data, size));
  const int endsAt = in.byte() % 8;
  net::StringLineSource body(in.rest(), 64 * 1024);

  int calls = 0;
  int ends = 0;
  bool programEnded = false;
  const chat::SendFn send = [&](tui::Msg msg) {
    fuzz::check(!programEnded, "a message was sent after the program ended");
    fuzz::check(ends == 0, "a message was sent after the end message");
    ++calls;
    if (endsAt != 0 && calls == endsAt) {
      programEnded = true;
      return false;
    }
    fuzz::check(generationOf(msg) == kGeneration, "a message carries another generation");
    if (const auto* chunk = msg.as<chat::TextChunkMsg>()) fuzz::check(!chunk->text.empty(), "an empty text chunk");
    if (const auto* done = msg.as<chat::StreamCompleteMsg>()) {
      fuzz::check(!done->result.errorEventEmitted, "the chat's result says an error event was emitted");
      fuzz::check(!done->result.canceled || !done->result.timedOut, "a result both canceled and timed out");
    }
    if (msg.is<chat::StreamCompleteMsg>() || msg.is<chat::StreamErrorMsg>()) ++ends;
    return true;
  };

  // The context is never done: every outcome comes from the body.
  std::stop_source live;
  chat::processSSEStreamWithProgram(live.get_token(), base::Deadline::none(), send, body, kGeneration);
  fuzz::check(programEnded || ends == 1, "the exchange did not end with exactly one end message");
  return 0;
}
