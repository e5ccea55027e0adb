/*
 * Reads chats from the assistant API. fetchChat GETs one chat, takes the "data" member of the
 * response and fills a Chat from its string members. The message list is opened as a stream and
 * fed piece by piece through saxParsePieces into MessagesDecoder. MessagesDecoder is an nlohmann
 * SAX handler that tracks its place with a stack of frames and hands each finished message to the
 * caller's add callback. decodeChatMessages runs the same decoder over a body that is already in
 * memory. ChatMessage::extractText joins the text blocks of a message and strips <context> spans
 * from the result.
 */
#include "assistant/chats.h"

#include "assistant/client.h"
#include "assistant/json_pieces.h"
#include "base/text.h"
#include "net/http.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <utility>

namespace assistant {

namespace {

using Json = nlohmann::json;

// Converts the library's parse exceptions into invalidInput errors that carry the exception text.
base::Result<Json> parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return base::fail(base::Errc::invalidInput, e.what());
  }
}

// One trailing slash is dropped, so "x/" and "x" both give "x/chats/<id>".
std::string chatURL(const std::string& baseURL, const std::string& chatID) {
  std::string base = baseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chats/" + chatID;
}

// invalidInput from the client means the request could not be built, and every other failure is
// reported as a send failure. A non-200 status is not an error here: the callers check it.
base::Result<net::Response> get(const std::string& url, const std::string& token, std::stop_token stop,
                                base::Deadline deadline) {
  net::Request req{.method = "GET", .url = url};
  req.headers.set("Accept", "application/json");
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("X-App-Source", "cli");
  auto resp = apiHttpClient().send(req, stop, deadline);
  if (!resp) {
    if (resp.error().code == base::Errc::invalidInput) return base::wrapped(resp.error(), "failed to create request");
    return base::wrapped(resp.error(), "failed to send request");
  }
  return resp;
}

// Adds `what` as context in front of an existing error.
base::Status fail(const char* what, base::Error err) { return base::wrapped(std::move(err), what); }

// The same exchange as `get`, handing over the body as it arrives.
base::Result<std::unique_ptr<net::ResponseStream>> open(const std::string& url, const std::string& token,
                                                        std::stop_token stop, base::Deadline deadline) {
  net::Request req{.method = "GET", .url = url};
  req.headers.set("Accept", "application/json");
  req.headers.set("Authorization", "Bearer " + token);
  req.headers.set("X-App-Source", "cli");
  auto stream = apiHttpClient().open(req, stop, deadline);
  if (!stream) {
    if (stream.error().code == base::Errc::invalidInput)
      return base::wrapped(stream.error(), "failed to create request");
    return base::wrapped(stream.error(), "failed to send request");
  }
  return stream;
}

// A null top level is accepted, and so is an object without "data". Both leave `data` unchanged,
// and the default Json that fetchChat passes is null. Any other top-level type is an error.
base::Status decodeEnvelopeData(const std::string& body, Json& data) {
  auto parsed = parse(body);
  if (!parsed) return fail("failed to decode response", parsed.error());
  if (!parsed->is_object() && !parsed->is_null()) {
    return base::fail(base::Errc::invalidInput,
                      fmt::format("failed to decode response: expected an object, got {}", parsed->type_name()));
  }
  if (parsed->is_object()) {
    auto it = parsed->find("data");
    if (it != parsed->end()) data = std::move(*it);
  }
  return {};
}

base::Status typeError(const char* key, const char* want, const Json& got) {
  return base::fail(
      base::Errc::invalidInput,
      fmt::format("failed to decode response: member \"{}\": expected {}, got {}", key, want, got.type_name()));
}

// An absent or null member leaves `out` as it was. Only a value of another type fails.
base::Status optionalString(const Json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

// An absent or null member leaves `out` as it was, exactly as in optionalString. Only a value that
// is not a string fails.
base::Status requiredString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return typeError(key, "string", *it);
  out = it->get<std::string>();
  return {};
}

// ---- The message list, decoded as it is read ----

// How much of a message list's body is read at a time.
constexpr std::size_t kBodySlice = 64 * 1024;

// Hands each message of an "all-messages" body over as soon as it is complete, so that the
// body is never held as a document tree (a long conversation is many megabytes of JSON).
// It gives what decoding the whole document first gives: a syntax error anywhere wins, then
// a top level that is no object, then a "data" member that is no object, then a "messages"
// member that is no list, then the first message that does not decode, its members checked
// in the order id, role, created, type, hidden, content. A repeated member counts with its
// last value; a repeated "data" or "messages" member starts the list again (`restart`).
class MessagesDecoder final : public nlohmann::json_sax<Json> {
 public:
  // add_ and restart_ are held by reference, so both callbacks must outlive the decoder.
  MessagesDecoder(const std::function<void(ChatMessage&&)>& add, const std::function<void()>& restart)
      : add_(add), restart_(restart) {}

  // The outcome once the body was read.
  base::Status result() const {
    // The checks run in the precedence the class comment lists: the syntax error, then the top,
    // data, list and item errors in that order.
    if (parseError_) return std::unexpected(*parseError_);
    for (const auto* err : {&topError_, &dataError_, &listError_, &itemError_}) {
      if (*err) return std::unexpected(**err);
    }
    return {};
  }

  // A null is accepted quietly in member position, where it leaves the member as key cleared it,
  // but it counts as a wrong type where a list entry or content block must be an object.
  bool null() override { return scalar("null"); }
  // A boolean is accepted only as a message's "hidden" member. Anywhere else it is recorded as a
  // wrong type.
  bool boolean(bool value) override {
    if (target() == Target::field && member() == Member::hidden) {
      message_.hidden = value;
      return true;
    }
    return scalar("boolean");
  }
  bool number_integer(number_integer_t) override { return scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return scalar("number"); }
  bool number_float(number_float_t, const string_t&) override { return scalar("number"); }
  bool binary(binary_t&) override { return scalar("binary"); }
  // Strings are copied, not moved: a copy is exactly as long as its text (a long
  // conversation keeps every one), and the reader's buffer keeps its room for the next.
  bool string(string_t& value) override {
    // Strings are stored only for the four message members and the two block members. Any other
    // target goes through scalar, which records a wrong type where one was expected and ignores
    // the value in skipped places.
    switch (target()) {
      case Target::field:
        switch (member()) {
          case Member::id: message_.id = value; return true;
          case Member::role: message_.role = value; return true;
          case Member::created: message_.createdAt = value; return true;
          case Member::type: message_.type = value; return true;
          default: break;
        }
        break;
      case Target::blockField:
        if (member() == Member::blockType) {
          block_.type = value;
          return true;
        }
        if (member() == Member::blockText) {
          // text is optional, so a block without "text" stays distinct from a block whose text is
          // "".
          block_.text.emplace(value);
          return true;
        }
        break;
      default: break;
    }
    return scalar("string");
  }

  // Where an object is expected, a typed frame is pushed. For a list entry or a content block, the
  // previous message or block and its errors are reset first. Anywhere else a wrong type is
  // recorded and a skip frame is pushed, so every value nested inside is ignored until the
  // matching end.
  bool start_object(std::size_t) override {
    switch (target()) {
      case Target::top: return push(Frame::top);
      case Target::data: return push(Frame::data);
      case Target::item:
        message_ = ChatMessage{};
        fieldErrors_ = {};
        return push(Frame::message);
      case Target::block:
        block_ = ContentBlock{};
        blockErrors_ = {};
        return push(Frame::block);
      default: wrongType("object"); return push(Frame::skip);
    }
  }
  // Arrays are accepted only as the "messages" list and as a message's "content". Any other array
  // becomes a skip frame.
  bool start_array(std::size_t) override {
    if (target() == Target::list) return push(Frame::list);
    if (target() == Target::field && member() == Member::content) return push(Frame::content);
    wrongType("array");
    return push(Frame::skip);
  }
  // Every start pushes exactly one frame, so this pop matches it. A finished message or block is
  // then closed, and a skip frame is only popped.
  bool end_object() override {
    const Frame done = stack_.back().frame;
    stack_.pop_back();
    if (done == Frame::message) endMessage();
    if (done == Frame::block) endBlock();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  // Each key first resets member to other, so the value after an unknown key lands on a skip
  // target.
  bool key(string_t& key) override {
    const std::string_view name = key;  // compared by length first, without strlen
    Level& level = stack_.back();
    level.member = Member::other;
    switch (level.frame) {
      case Frame::top:
        if (name == "data") {
          level.member = Member::data;
          // A repeated "data" counts with its last value, so an error recorded for an earlier one
          // is dropped, and any messages already delivered are discarded through restart.
          dataError_.reset();
          restartList();
        }
        break;
      case Frame::data:
        if (name == "messages") {
          level.member = Member::messages;
          restartList();
        }
        break;
      case Frame::message: startField(level, name); break;
      case Frame::block:
        if (name == "type") {
          level.member = Member::blockType;
          block_.type.clear();
          blockErrors_[0].reset();
        } else if (name == "text") {
          level.member = Member::blockText;
          block_.text.reset();
          blockErrors_[1].reset();
        }
        break;
      default: break;
    }
    return true;
  }

  // Returning false stops the SAX parse, so only this first syntax error is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    parseError_ = base::Error{base::Errc::invalidInput, std::string("failed to decode response: ") + ex.what()};
    return false;
  }

 private:
  // Frame records which container is open, Member records which key of it is being read, and
  // target() derives the Target from the two.
  enum class Frame { top, data, list, message, content, block, skip };
  enum class Member { other, data, messages, id, role, created, type, hidden, content, blockType, blockText };
  // Where the next value goes.
  enum class Target { top, data, list, item, field, block, blockField, skip };
  struct Level {
    Frame frame;
    Member member = Member::other;
  };
  // Message members in the order they are checked.
  static constexpr std::array kFields = {Member::id,   Member::role,   Member::created,
                                         Member::type, Member::hidden, Member::content};

  Member member() const { return stack_.back().member; }

  // An empty stack means the top-level value is next, or, once a value has started, that the
  // document is done. In a message frame a value after "id" is a field, and a value after an
  // unknown key is skipped.
  Target target() const {
    if (stack_.empty()) return started_ ? Target::skip : Target::top;
    const Level& level = stack_.back();
    switch (level.frame) {
      case Frame::top: return level.member == Member::data ? Target::data : Target::skip;
      case Frame::data: return level.member == Member::messages ? Target::list : Target::skip;
      case Frame::list: return Target::item;
      case Frame::message: return level.member == Member::other ? Target::skip : Target::field;
      case Frame::content: return Target::block;
      case Frame::block: return level.member == Member::other ? Target::skip : Target::blockField;
      case Frame::skip: return Target::skip;
    }
    return Target::skip;
  }

  // started_ is set here so that an empty stack after the root closes reads as finished, not as
  // not yet begun.
  bool push(Frame frame) {
    started_ = true;
    stack_.push_back(Level{frame});
    return true;
  }

  static base::Error typeError(std::string_view key, std::string_view want, std::string_view got) {
    return base::Error{base::Errc::invalidInput,
                       fmt::format("failed to decode response: member \"{}\": expected {}, got {}", key, want, got)};
  }

  // The position of m in kFields, e.g. 4 for hidden. It is called only with members that kFields
  // lists.
  static std::size_t fieldIndex(Member m) {
    return static_cast<std::size_t>(std::find(kFields.begin(), kFields.end(), m) - kFields.begin());
  }

  static std::string_view fieldName(Member m) {
    switch (m) {
      case Member::id: return "id";
      case Member::role: return "role";
      case Member::created: return "created";
      case Member::type: return "type";
      case Member::hidden: return "hidden";
      case Member::content: return "content";
      case Member::blockType: return "type";
      case Member::blockText: return "text";
      default: return "";
    }
  }

  // A null, or a value of type `got` where another was wanted.
  bool scalar(std::string_view got) {
    // A scalar other than null is a wrong type wherever it lands. In a skip position that records
    // nothing.
    if (got != "null") {
      wrongType(got);
    } else if (target() == Target::item || target() == Target::block) {
      wrongType(got);  // a list entry must be an object
    }
    // A top-level scalar pushes no frame, so started_ must be set here. A top-level null then
    // leaves no error and yields no messages.
    if (stack_.empty()) started_ = true;
    return true;
  }

  // The top, item and content-entry errors keep their first occurrence. The data, list and field
  // errors are overwritten, so a repeated member counts with its last value.
  void wrongType(std::string_view got) {
    switch (target()) {
      case Target::top:
        if (!topError_)
          topError_ = base::Error{base::Errc::invalidInput,
                                  fmt::format("failed to decode response: expected an object, got {}", got)};
        break;
      case Target::data: dataError_ = typeError("data", "object", got); break;
      case Target::list: listError_ = typeError("messages", "array", got); break;
      case Target::item:
        if (!itemError_) itemError_ = typeError("messages", "object", got);
        break;
      case Target::field: {
        const Member m = member();
        // The wanted type follows the member: boolean for hidden, array for content, string for
        // the rest.
        const std::string_view want = m == Member::hidden ? "boolean" : m == Member::content ? "array" : "string";
        fieldErrors_[fieldIndex(m)] = typeError(fieldName(m), want, got);
        break;
      }
      case Target::block:
        // A content entry that is not an object is charged to the content field, and only the
        // first such entry is recorded.
        if (!fieldErrors_[fieldIndex(Member::content)])
          fieldErrors_[fieldIndex(Member::content)] = typeError("content", "object", got);
        break;
      case Target::blockField:
        // Slot 0 holds the error for the block's type and slot 1 the error for its text.
        blockErrors_[member() == Member::blockType ? 0 : 1] = typeError(fieldName(member()), "string", got);
        break;
      case Target::skip: break;
    }
  }

  void startField(Level& level, std::string_view name) {
    if (name == "id") {
      level.member = Member::id;
      message_.id.clear();
    } else if (name == "role") {
      level.member = Member::role;
      message_.role.clear();
    } else if (name == "created") {
      level.member = Member::created;
      message_.createdAt.clear();
    } else if (name == "type") {
      level.member = Member::type;
      message_.type.reset();
    } else if (name == "hidden") {
      level.member = Member::hidden;
      message_.hidden.reset();
    } else if (name == "content") {
      level.member = Member::content;
      message_.content.clear();
    } else {
      return;
    }
    // Clearing both the old value and its error makes a repeated member count with its last value
    // alone.
    fieldErrors_[fieldIndex(level.member)].reset();
  }

  void restartList() {
    listError_.reset();
    itemError_.reset();
    // restart is called only when messages were handed over since the list last began, so the
    // caller discards exactly those.
    if (delivered_) restart_();
    delivered_ = false;
  }

  void endMessage() {
    for (auto& err : fieldErrors_) {
      // The first field error in kFields order becomes the item error. Once one is set, no later
      // message is delivered until the list restarts.
      if (err && !itemError_) itemError_ = std::move(err);
    }
    if (itemError_ || parseError_) return;
    add_(std::move(message_));
    delivered_ = true;
  }

  void endBlock() {
    auto& contentError = fieldErrors_[fieldIndex(Member::content)];
    for (auto& err : blockErrors_) {
      if (err && !contentError) contentError = std::move(err);
    }
    // A block with an error is not added, and its error becomes the content error of the message.
    if (!contentError) message_.content.push_back(std::move(block_));
  }

  const std::function<void(ChatMessage&&)>& add_;
  const std::function<void()>& restart_;
  std::vector<Level> stack_;
  bool started_ = false;
  bool delivered_ = false;
  ChatMessage message_;
  // One slot for each entry of kFields, indexed by fieldIndex.
  std::array<std::optional<base::Error>, kFields.size()> fieldErrors_;
  ContentBlock block_;
  std::array<std::optional<base::Error>, 2> blockErrors_;
  std::optional<base::Error> parseError_, topError_, dataError_, listError_, itemError_;
};

}  // namespace

// Only "text" blocks with non-empty text are used, joined by line feeds: blocks "a", an image and
// "b" give "a\nb".
std::string ChatMessage::extractText() const& {
  std::string joined;
  bool first = true;
  for (const ContentBlock& block : content) {
    if (block.type != "text" || !block.text || block.text->empty()) continue;
    if (!first) joined += '\n';
    joined += *block.text;
    first = false;
  }
  return stripContextTags(std::move(joined));
}

// With a single text block its string is moved out instead of copied. A second text block makes it
// fall back to the joining overload.
std::string ChatMessage::extractText() && {
  std::string* only = nullptr;
  for (ContentBlock& block : content) {
    if (block.type != "text" || !block.text || block.text->empty()) continue;
    if (only) return std::as_const(*this).extractText();  // texts to join
    only = &*block.text;
  }
  return only ? stripContextTags(std::move(*only)) : std::string();
}

// Repeatedly removes the first <context>…</context> span, tags included, and trims the whole
// remaining text after each cut. Scanning stops at an open tag with no close tag. Text without any
// tags is returned untrimmed. For example, "<context>x</context>\nhi" becomes "hi".
std::string stripContextTags(std::string text) {
  static constexpr std::string_view kOpen = "<context>";
  static constexpr std::string_view kClose = "</context>";
  for (;;) {
    std::size_t start = text.find(kOpen);
    if (start == std::string::npos) break;
    std::size_t end = text.find(kClose, start);
    if (end == std::string::npos) break;
    std::string cut = text.substr(0, start) + text.substr(end + kClose.size());
    text = std::string(base::trimSpace(cut));
  }
  return text;
}

base::Result<Chat> fetchChat(const std::string& baseURL, const std::string& token, const std::string& chatID,
                             std::stop_token stop, base::Deadline deadline) {
  auto resp = get(chatURL(baseURL, chatID), token, stop, deadline);
  if (!resp) return std::unexpected(resp.error());
  // 404 maps to notFound. Any other status except 200 is an httpStatus error that includes the
  // response body.
  if (resp->status == 404) return base::fail(base::Errc::notFound, fmt::format("chat not found: {}", chatID));
  if (resp->status != 200) {
    return base::fail(base::Errc::httpStatus,
                      fmt::format("failed to fetch chat: HTTP {}: {}", resp->status, resp->body));
  }
  Json data;
  if (auto st = decodeEnvelopeData(resp->body, data); !st) return std::unexpected(st.error());
  Chat chat;
  // A null or absent "data" gives an empty Chat, not an error.
  if (data.is_null()) return chat;
  if (!data.is_object()) return std::unexpected(typeError("data", "object", data).error());
  // id, name and source are read in that order, so the first wrong type found is the one reported.
  // An absent member leaves its field empty.
  for (auto [key, field] :
       {std::pair{"id", &chat.id}, std::pair{"name", &chat.name}, std::pair{"source", &chat.source}}) {
    if (auto st = requiredString(data, key, *field); !st) return std::unexpected(st.error());
  }
  if (auto st = optionalString(data, "category", chat.category); !st) return std::unexpected(st.error());
  return chat;
}

base::Status decodeChatMessages(std::string_view body, const std::function<void(ChatMessage&&)>& add,
                                const std::function<void()>& restart) {
  MessagesDecoder decoder(add, restart);
  bool given = false;
  saxParsePieces(
      [&](std::string_view& piece) {
        // The first call hands over the whole body and every later call an empty view.
        piece = given ? std::string_view() : body;
        given = true;
        return true;
      },
      decoder);
  return decoder.result();
}

base::Status fetchChatMessages(const std::string& baseURL, const std::string& token, const std::string& chatID,
                               std::stop_token stop, base::Deadline deadline,
                               const std::function<void(ChatMessage&&)>& add, const std::function<void()>& restart,
                               const std::function<void(std::size_t)>& bodySize) {
  // The body is decoded while it arrives: a long conversation is never held as a whole.
  auto stream = open(chatURL(baseURL, chatID) + "/all-messages", token, stop, deadline);
  if (!stream) return std::unexpected(stream.error());
  net::ResponseStream& body = **stream;
  // For a status other than 200 the body is read whole for the error message. A failure while
  // reading it is reported as a send failure.
  if (body.status() != 200) {
    auto text = body.readAll();
    if (!text) return fail("failed to send request", text.error());
    return base::fail(base::Errc::httpStatus,
                      fmt::format("failed to fetch messages: HTTP {}: {}", body.status(), *text));
  }
  // The size is reported only when a callback is given and the header is one whole decimal number.
  // "12x" is ignored.
  if (auto length = body.headers().get("Content-Length"); length && bodySize) {
    std::size_t bytes = 0;
    const char* end = length->data() + length->size();
    if (auto [at, ec] = std::from_chars(length->data(), end, bytes); ec == std::errc() && at == end) bodySize(bytes);
  }
  MessagesDecoder decoder(add, restart);
  std::string slice;
  std::optional<base::Error> failure;
  saxParsePieces(
      [&](std::string_view& piece) {
        // Reads up to kBodySlice bytes. slice owns them while the parser reads the view, and it is
        // replaced on each call.
        auto got = body.readSome(kBodySlice);
        if (!got) {
          failure = got.error();
          return false;
        }
        // Returning false above records the transfer error and stops the feed. It is checked
        // before the decoder's result.
        slice = std::move(*got);
        piece = slice;
        return true;
      },
      decoder);
  // A body cut short reads as a syntax error at its end: the transfer's own error says more.
  if (failure) return fail("failed to send request", *failure);
  return decoder.result();
}

base::Result<std::vector<ChatMessage>> fetchChatMessages(const std::string& baseURL, const std::string& token,
                                                         const std::string& chatID, std::stop_token stop,
                                                         base::Deadline deadline) {
  std::vector<ChatMessage> out;
  // The collecting overload. restart clears out, so the vector holds only the messages of the list
  // that counted last.
  auto fetched = fetchChatMessages(
      baseURL, token, chatID, stop, deadline, [&out](ChatMessage&& m) { out.push_back(std::move(m)); },
      [&out] { out.clear(); });
  if (!fetched) return std::unexpected(fetched.error());
  return out;
}

}  // namespace assistant
