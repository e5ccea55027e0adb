#include "chat/model.h"

#include <deque>
#include <limits>
#include <mutex>

namespace chat {
namespace {

// The names roles are written as, in the order they were first seen. The chat's own come
// first; entries are built on several threads.
struct Names {
  std::mutex mu;
  std::deque<std::string> names{"", "user", "assistant", std::string(kNoticeRole)};
};

Names& names() {
  static Names table;
  return table;
}

}  // namespace

Role::Role(std::string_view name) {
  if (name == "user") {
    id_ = 1;
  } else if (name == "assistant") {
    id_ = 2;
  } else if (name == kNoticeRole) {
    id_ = 3;
  } else if (!name.empty()) {
    Names& table = names();
    std::lock_guard lock(table.mu);
    for (std::size_t i = 4; i < table.names.size(); ++i) {
      if (table.names[i] == name) {
        id_ = static_cast<std::uint16_t>(i);
        return;
      }
    }
    if (table.names.size() > std::numeric_limits<std::uint16_t>::max()) return;
    id_ = static_cast<std::uint16_t>(table.names.size());
    table.names.emplace_back(name);
  }
}

std::string_view Role::name() const {
  switch (id_) {
    case 0: return {};
    case 1: return "user";
    case 2: return "assistant";
    case 3: return kNoticeRole;
    default: break;
  }
  // Names are only ever added, and a deque's elements stay where they are.
  Names& table = names();
  std::lock_guard lock(table.mu);
  return table.names[id_];
}

}  // namespace chat
