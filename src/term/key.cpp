/*
 * Converts between Key values and their text names, using one table that covers every code except
 * runes and paste. name() adds the modifier prefixes in the fixed order ctrl, alt, shift, then
 * appends the table name or the typed text. keyFromName strips the prefixes in that same order,
 * looks the rest up, and falls back to typed text.
 */
#include "term/key.h"

#include <array>
#include <utility>

namespace term {
namespace {

constexpr std::array<std::pair<KeyCode, std::string_view>, 26> kNames = {{
    {KeyCode::enter, "enter"}, {KeyCode::tab, "tab"},       {KeyCode::backspace, "backspace"},
    {KeyCode::del, "delete"},  {KeyCode::insert, "insert"}, {KeyCode::esc, "esc"},
    {KeyCode::up, "up"},       {KeyCode::down, "down"},     {KeyCode::left, "left"},
    {KeyCode::right, "right"}, {KeyCode::home, "home"},     {KeyCode::end, "end"},
    {KeyCode::pgUp, "pgup"},   {KeyCode::pgDown, "pgdown"}, {KeyCode::f1, "f1"},
    {KeyCode::f2, "f2"},       {KeyCode::f3, "f3"},         {KeyCode::f4, "f4"},
    {KeyCode::f5, "f5"},       {KeyCode::f6, "f6"},         {KeyCode::f7, "f7"},
    {KeyCode::f8, "f8"},       {KeyCode::f9, "f9"},         {KeyCode::f10, "f10"},
    {KeyCode::f11, "f11"},     {KeyCode::f12, "f12"},
}};

}  // namespace

std::string Key::name() const {
  if (code == KeyCode::paste) return {};
  std::string out;
  if (ctrl) out += "ctrl+";
  if (alt) out += "alt+";
  if (shift) out += "shift+";
  if (code == KeyCode::runes) {
    out += text;
    return out;
  }
  for (const auto& [c, n] : kNames)
    if (c == code) {
      out += n;
      break;
    }
  return out;
}

Key keyFromName(std::string_view name) {
  Key key;
  auto strip = [&](std::string_view prefix) {
    // The name must be longer than the prefix, so "ctrl+" alone stays typed text rather than
    // becoming an empty key with ctrl set.
    if (name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      return true;
    }
    return false;
  };
  // Each prefix is checked once, in this order. "alt+ctrl+x" sets alt, then leaves "ctrl+x" as
  // typed text, because ctrl was tested before alt was removed.
  key.ctrl = strip("ctrl+");
  key.alt = strip("alt+");
  key.shift = strip("shift+");
  for (const auto& [c, n] : kNames)
    if (n == name) {
      key.code = c;
      return key;
    }
  // Example: "ctrl+a" gives runes with text "a" and ctrl set, which name() turns back into
  // "ctrl+a".
  key.code = KeyCode::runes;
  key.text = std::string(name);
  return key;
}

}  // namespace term
