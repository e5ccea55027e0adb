#pragma once
// The stream bridge: one exchange with the assistant, run on a thread of its own, that
// turns every event of the reply into a chat message sent into the running program.
//
// The chat reads the event stream itself rather than through the prompt command's reader:
// every text part is its own chunk, nothing is logged, approvals are answered from the
// screen, and an end message (complete or error) closes every exchange exactly once.
// Every message carries the exchange's generation so the screen can drop the messages
// of an exchange it has abandoned.
#include "assistant/client.h"
#include "base/deadline.h"
#include "base/error.h"
#include "chart/chart_data.h"
#include "net/line_source.h"
#include "tui/cmd.h"
#include "tui/program.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

namespace chat {

// Delivers one message into the program; false once the program has ended (the
// message is dropped and the exchange stops reading).
using SendFn = std::function<bool(tui::Msg)>;

// The command that runs one exchange. On a worker thread of the runtime it sends, in
// this order, StreamStartMsg, StreamCancelFuncMsg (whose stop function ends the
// exchange; safe to call from any thread, at any time) and then the exchange's messages,
// ending with exactly one StreamCompleteMsg or StreamErrorMsg. The start message goes
// first so that the screen never sees an exchange end before it started. The exchange
// gives up `timeout` seconds after the command starts (0 or less: at once, as timed out).
// The program ending stops it too.
tui::Cmd streamChatWithProgram(int timeout, tui::Sender program, std::shared_ptr<assistant::Client> client,
                               std::string text, std::string contextID, int generation);

// Sends the "message/stream" request for `text` (plus the time context) in conversation
// `contextID` and reads the reply. Blocks; reports only through `send`.
void processStreamWithProgram(std::stop_token stop, base::Deadline deadline, const SendFn& send,
                              assistant::Client& client, std::string_view text, const std::string& contextID,
                              int generation);

// Reads the event stream of one reply from `body` to its end. Blocks; reports only
// through `send`, ending with one StreamCompleteMsg or StreamErrorMsg.
void processSSEStreamWithProgram(std::stop_token stop, base::Deadline deadline, const SendFn& send,
                                 net::LineSource& body, int generation);

// Decodes the JSON of a "chart.data" part: unknown members ignored, absent or null ones
// left empty, a member of the wrong type fails the record.
base::Result<chart::ChartData> decodeChartData(std::string_view json);

}  // namespace chat
