/*
 * Builds roff source for the manual pages from a command tree. manPages makes the program's page
 * first: every descendant command as a section, then fixed environment, files and exit-status
 * text. It then makes one page per top-level command except help, with its runnable use lines, its
 * subtree and the flags it inherits. Helpers append to one output string, so the order of the
 * calls is the order of the sections. All text taken from the tree goes through roffEscape, which
 * relies on nextCodePoint for bytes outside ASCII.
 */
#include "man_pages.h"

#include <fmt/format.h>

#include <cstdint>

namespace docgen {
namespace {

// What the program reads from its environment, beside the variables that
// configuration values name as ${VARIABLE}.
struct Entry {
  // May hold several variable names separated by commas, all shown under one tag.
  const char* name;
  const char* text;
};

// Listed under ENVIRONMENT in this order, name and text both passed through roffEscape.
constexpr Entry kEnvironment[] = {
    {"TESMIRO_URL", "The server URL when --url is not given; an instance signed in with auth keeps its own URL."},
    {"TESMIRO_SA_TOKEN",
     "A service-account token when --token is not given, used instead of the instance's stored tokens."},
    {"TESMIRO_ASSISTANT_CONFIG",
     "The configuration file to use instead of ./tesmiro-assistant.yaml and the file in the configuration "
     "directory."},
    {"XDG_CONFIG_HOME",
     "The configuration directory is tesmiro-assistant inside it; when unset, ~/.config/tesmiro-assistant."},
    {"DEBUG", "When set to any non-empty value, debug lines (starting with a magnifying glass) are printed."},
    {"NO_COLOR", "When set to any non-empty value, output on a terminal is not coloured."},
    {"https_proxy, HTTPS_PROXY",
     "The proxy for https URLs (every call to a server normally is one), as http://[user:password@]host:port. "
     "Without a port, 1080."},
    {"http_proxy",
     "The proxy for plain http URLs. The upper-case HTTP_PROXY is ignored, as curl ignores it: web servers "
     "running programs through CGI set it from a request header."},
    {"all_proxy, ALL_PROXY", "The proxy for either scheme when the variable above is unset."},
    {"no_proxy, NO_PROXY",
     "Hosts reached without the proxy, separated by commas: a name matches itself and every name below it (a "
     "leading dot is allowed and changes nothing), an address matches itself or a range such as 10.0.0.0/8, and * "
     "alone turns proxies off."},
    {"SSL_CERT_FILE",
     "A PEM file of certificate authorities that replaces the system bundle, for a company's private "
     "authority."},
    {"SSL_CERT_DIR",
     "A directory of certificate authorities named by subject hash (see openssl-rehash(1)) that replaces the "
     "system directory."},
    {"TZ", "The time zone named in the time context sent with every message."},
    {"SHELL", "The shell the terminal tool of the tunnel runs commands with."},
    {"DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR",
     "The session bus, for the keychain (Secret Service) and the systemd user manager."},
};

// Listed under FILES in this order, names set in italics.
constexpr Entry kFiles[] = {
    {"~/.config/tesmiro-assistant/config.yaml",
     "The configuration: instances, the current instance, projects, tunnel settings and history size. "
     "./tesmiro-assistant.yaml in the working directory is used instead when it exists."},
    {"~/.config/tesmiro-assistant/state.yaml", "The id of the last conversation, for --continue."},
    {"~/.config/tesmiro-assistant/history", "The chat's input history."},
    {"~/.config/tesmiro-assistant/tunnel.log", "The log of the chat's own tunnel, written with --verbose."},
    {"~/.config/systemd/user/tesmiro-assistant-tunnel.service",
     "The systemd user unit that tunnel daemon install writes."},
};

// Only ASCII a–z change and every other byte is kept, e.g. "tesmiro-assistant-chat" gives
// "TESMIRO-ASSISTANT-CHAT" for the .TH title.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Decodes one UTF-8 sequence at s[i]; advances i. Invalid bytes give U+FFFD.
std::uint32_t nextCodePoint(const std::string& s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte sets the length, e.g. 0xC3 gives 2 and 0xE2 gives 3; bytes below 0xC0 count as a
  // single byte.
  int len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  // Keeps only the payload bits of the lead byte; the continuation bytes supply the rest.
  std::uint32_t cp = len == 4 ? b & 0x07u : len == 3 ? b & 0x0Fu : len == 2 ? b & 0x1Fu : b;
  // A sequence that would run past the end consumes one byte and yields U+FFFD, so the caller's
  // loop still advances.
  if (len == 1 || i + static_cast<std::size_t>(len) > s.size()) {
    ++i;
    return len == 1 ? cp : 0xFFFD;
  }
  // Continuation bytes add six bits each, e.g. C3 A9: 0x03 then (0x03 << 6) | 0x29 = 0xE9.
  for (int k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3Fu);
  i += static_cast<std::size_t>(len);
  return cp;
}

// A flag as the help shows it: "-u, --url string".
std::string flagHead(const cmdline::Flag& f) {
  std::string head;
  // Yields e.g. "\fB\-u\fR, \fB\-\-url\fR \fIstring\fR"; a boolean flag gets no type word.
  if (f.shorthand) head += fmt::format("\\fB\\-{}\\fR, ", f.shorthand);
  head += fmt::format("\\fB\\-\\-{}\\fR", roffEscape(f.name));
  if (f.type == cmdline::FlagType::text) head += " \\fIstring\\fR";
  if (f.type == cmdline::FlagType::integer) head += " \\fIint\\fR";
  if (f.type == cmdline::FlagType::textList) head += " \\fIstringArray\\fR";
  return head;
}

// A default equal to the type's zero value is hidden: empty always, "false" for booleans and "0"
// for integers.
bool shownDefault(const cmdline::Flag& f) {
  if (f.defaultValue.empty()) return false;
  if (f.type == cmdline::FlagType::boolean) return f.defaultValue != "false";
  if (f.type == cmdline::FlagType::integer) return f.defaultValue != "0";
  return true;
}

void flagList(std::string& out, const std::vector<const cmdline::Flag*>& flags) {
  for (const cmdline::Flag* f : flags) {
    // .TP makes the head line the tag and the escaped help text its indented body.
    out += ".TP\n" + flagHead(*f) + "\n" + roffEscape(f->help);
    if (shownDefault(*f)) {
      // Text defaults are quoted, as (default "x"); other types are shown bare, as (default 5).
      out += f->type == cmdline::FlagType::text ? fmt::format(" (default \"{}\")", roffEscape(f->defaultValue))
                                                : fmt::format(" (default {})", roffEscape(f->defaultValue));
    }
    out += "\n";
  }
}

// A help text as paragraphs: blank lines separate them, single line breaks
// are kept.
void paragraphs(std::string& out, const std::string& text) {
  std::size_t start = 0;
  bool first = true;
  bool blank = false;
  // Uses <= so the text after the last newline is still read; a trailing newline only adds an
  // empty line, which emits nothing.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) {
      blank = true;
    } else {
      // E.g. "a\n\nb\nc" gives a, .PP, b, .br, c; leading blank lines emit nothing because first
      // is still true.
      if (!first) out += blank ? ".PP\n" : ".br\n";
      out += roffEscape(line) + "\n";
      first = false;
      blank = false;
    }
    start = end + 1;
  }
}

// The long help when it is set, else the short one.
std::string helpOf(const cmdline::Command& cmd) { return cmd.longHelp().empty() ? cmd.shortHelp() : cmd.longHelp(); }

// Every command below `cmd`, depth first, in help order.
void descendants(const cmdline::Command& cmd, std::vector<const cmdline::Command*>& out) {
  for (const cmdline::Command* c : cmd.sortedChildren()) {
    out.push_back(c);
    descendants(*c, out);
  }
}

// One command in detail: use line, help, and its own flags (help and
// version included, inherited flags left to the page that owns them).
void commandSection(std::string& out, const cmdline::Command& cmd) {
  // A command that cannot run itself shows as its path followed by [command].
  const std::string title = cmd.runnable() ? cmd.useLine() : cmd.commandPath() + " [command]";
  out += fmt::format(".SS \"{}\"\n", roffEscape(title));
  paragraphs(out, helpOf(cmd));
  if (cmd.hasSubcommands()) {
    std::string names;
    // Child names joined with ", " into one sentence, e.g. "Commands: a, b."
    for (const cmdline::Command* c : cmd.sortedChildren()) names += (names.empty() ? "" : ", ") + c->name();
    out += ".PP\nCommands: " + roffEscape(names) + ".\n";
  }
  std::vector<const cmdline::Flag*> own;
  // The help flag is left out here; a top-level page lists it under GLOBAL OPTIONS instead.
  for (const cmdline::Flag* f : cmd.localFlags())
    if (f->name != "help") own.push_back(f);
  if (!own.empty()) {
    out += ".PP\nFlags:\n.RS\n";
    flagList(out, own);
    out += ".RE\n";
  }
}

// .TH fields: the upper-cased title, section 1, the date, the program and version, and the
// manual's name.
std::string header(const std::string& name, const std::string& version, const std::string& date) {
  return fmt::format(".TH \"{}\" \"1\" \"{}\" \"tesmiro-assistant {}\" \"User Commands\"\n", upper(name), date,
                     roffEscape(version));
}

void seeAlso(std::string& out, const std::vector<std::string>& pages) {
  out += ".SH \"SEE ALSO\"\n";
  for (std::size_t i = 0; i < pages.size(); ++i) {
    // Every entry but the last ends in a comma, e.g. {"a","b"} gives ".BR a (1)," then ".BR b
    // (1)".
    out += fmt::format(".BR {} (1){}\n", roffEscape(pages[i]), i + 1 < pages.size() ? "," : "");
  }
}

// Spaces become hyphens, e.g. "tesmiro-assistant chat" gives "tesmiro-assistant-chat", which is
// also the page's file name without ".1".
std::string pageName(const cmdline::Command& cmd) {
  std::string name = cmd.commandPath();
  for (char& c : name)
    if (c == ' ') c = '-';
  return name;
}

}  // namespace

std::string roffEscape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    // nextCodePoint advances i past the whole sequence itself, hence the continue that skips the
    // ++i below.
    if (static_cast<unsigned char>(c) >= 0x80) {
      out += fmt::format("\\[u{:04X}]", nextCodePoint(text, i));
      continue;
    }
    if (c == '\\') {
      out += "\\e";
    } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) {
      out += "\\&";
      out += c;
    } else if (c == '-') {
      // \- keeps a real minus, so flag names print and can be searched as typed, e.g. "--x" gives
      // "\-\-x".
      out += "\\-";
    } else {
      out += c;
    }
    ++i;
  }
  return out;
}

std::vector<ManPage> manPages(const cmdline::Command& root, const std::string& version, const std::string& date) {
  std::vector<ManPage> pages;
  const std::string program = root.name();
  std::vector<std::string> commandPages;
  // The help command gets no page, so it is left out of SEE ALSO too.
  for (const cmdline::Command* c : root.sortedChildren())
    if (c->name() != "help") commandPages.push_back(pageName(*c));

  // The program's own page.
  {
    std::string out = header(program, version, date);
    out += ".SH NAME\n" + roffEscape(program) + " \\- " + roffEscape(root.shortHelp()) + "\n";
    out += ".SH SYNOPSIS\n.B " + roffEscape(program) + "\n[\\fIcommand\\fR] [\\fIflags\\fR] [\\fIarguments\\fR]\n";
    out += ".SH DESCRIPTION\n";
    paragraphs(out, helpOf(root));
    out +=
        ".PP\nRun a command with \\fB\\-\\-help\\fR for its usage; the pages named under SEE ALSO describe each "
        "command in full.\n";
    out += ".SH OPTIONS\n";
    std::vector<const cmdline::Flag*> rootFlags = root.localFlags();
    flagList(out, rootFlags);
    out += ".SH COMMANDS\n";
    std::vector<const cmdline::Command*> all;
    descendants(root, all);
    // Depth first in help order, so each subcommand's section follows its parent's.
    for (const cmdline::Command* c : all) commandSection(out, *c);
    out += ".SH ENVIRONMENT\n";
    // Each variable is a bold tag with its text below.
    for (const Entry& e : kEnvironment) out += fmt::format(".TP\n.B {}\n{}\n", roffEscape(e.name), roffEscape(e.text));
    out += ".PP\nConfiguration values of the form ${VARIABLE} are replaced by that variable's value.\n";
    out += ".SH FILES\n";
    for (const Entry& e : kFiles) out += fmt::format(".TP\n.I {}\n{}\n", roffEscape(e.name), roffEscape(e.text));
    out +=
        ".PP\nThe files of ~/.config/tesmiro-assistant move with XDG_CONFIG_HOME. Tokens are kept in the "
        "system keychain when one is available.\n";
    out +=
        ".SH \"EXIT STATUS\"\n.TP\n.B 0\nThe command succeeded (for prompt: the exchange completed).\n"
        ".TP\n.B 1\nAny failure; one line starting with a cross mark on standard error says what failed "
        "(prompt with --json reports in its own output instead).\n";
    seeAlso(out, commandPages);
    pages.push_back({program, std::move(out)});
  }

  // One page per top-level command.
  for (const cmdline::Command* top : root.sortedChildren()) {
    if (top->name() == "help") continue;
    const std::string name = pageName(*top);
    std::string out = header(name, version, date);
    out += ".SH NAME\n" + roffEscape(name) + " \\- " + roffEscape(top->shortHelp()) + "\n";
    out += ".SH SYNOPSIS\n";
    std::vector<const cmdline::Command*> all{top};
    descendants(*top, all);
    for (const cmdline::Command* c : all) {
      // Every runnable command in the subtree gets a bold use line, with .br putting each on its
      // own line.
      if (c->runnable()) out += ".B " + roffEscape(c->useLine()) + "\n.br\n";
    }
    // A parent with subcommands also shows its path with [command].
    if (top->hasSubcommands()) out += ".B " + roffEscape(top->commandPath()) + "\n[\\fIcommand\\fR]\n";
    out += ".SH DESCRIPTION\n";
    paragraphs(out, helpOf(*top));
    std::vector<const cmdline::Flag*> own;
    for (const cmdline::Flag* f : top->localFlags())
      if (f->name != "help") own.push_back(f);
    if (!own.empty()) {
      out += ".SH OPTIONS\n";
      flagList(out, own);
    }
    if (top->hasSubcommands()) {
      out += ".SH COMMANDS\n";
      // Starts at 1 because all[0] is the top command, already covered by DESCRIPTION and OPTIONS.
      for (std::size_t i = 1; i < all.size(); ++i) commandSection(out, *all[i]);
    }
    out += ".SH \"GLOBAL OPTIONS\"\n";
    // The flags inherited from above, together with this command's help flag.
    std::vector<const cmdline::Flag*> global = top->inheritedFlags();
    for (const cmdline::Flag* f : top->localFlags())
      if (f->name == "help") global.push_back(f);
    flagList(out, global);
    // A command's page refers back only to the program's page.
    seeAlso(out, {program});
    pages.push_back({name, std::move(out)});
  }
  return pages;
}

}  // namespace docgen
