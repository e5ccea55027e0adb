#pragma once
// Key presses decoded from terminal input.
#include <string>
#include <string_view>

namespace term {

enum class KeyCode {
  runes,  // typed text in `text`; with `ctrl`, a control key ("ctrl+a")
  paste,  // text that arrived as one bracketed paste, in `text`: never a key of its own
  enter,
  tab,
  backspace,
  del,
  insert,
  esc,
  up,
  down,
  left,
  right,
  home,
  end,
  pgUp,
  pgDown,
  f1,
  f2,
  f3,
  f4,
  f5,
  f6,
  f7,
  f8,
  f9,
  f10,
  f11,
  f12,
};

struct Key {
  KeyCode code = KeyCode::runes;
  std::string text;  // runes and paste: the characters (UTF-8); a paste may hold many, line breaks as '\n'
  bool alt = false;
  bool ctrl = false;
  bool shift = false;

  // The key's name: the text itself for typed characters ("a", "日", " "), otherwise
  // "enter", "tab", "backspace", "delete", "insert", "esc", "up", "down", "left", "right",
  // "home", "end", "pgup", "pgdown", "f1".."f12", with the prefixes "ctrl+", "alt+" and
  // "shift+" in that order ("ctrl+c", "alt+enter", "shift+tab", "ctrl+shift+left").
  // A paste has no name (empty), whatever it holds, so no key binding ever matches
  // pasted text such as "enter" or "ctrl+d".
  std::string name() const;

  bool isPaste() const { return code == KeyCode::paste; }
  // Typed or pasted text without ctrl or alt.
  bool isText() const { return (code == KeyCode::runes || code == KeyCode::paste) && !ctrl && !alt && !text.empty(); }

  bool operator==(const Key&) const = default;
};

// Builds a key from its name, the reverse of Key::name(): "a", "enter", "ctrl+c",
// "alt+enter", "shift+tab". Unknown names become typed text.
Key keyFromName(std::string_view name);

}  // namespace term
