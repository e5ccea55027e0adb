/*
 * Builds the text of the systemd user unit and reads the service state out of systemctl show
 * output, without touching files or processes. renderUnit passes each outside value through
 * unitValue, which refuses control characters and escapes or quotes the rest according to where
 * the value sits in the unit, then fills a fixed template. applyShowOutput splits key=value lines
 * into a map and derives running, pid and status from three of its keys.
 */
#include "service/unit_file.h"

#include "base/quote.h"
#include "base/text.h"

#include <fmt/format.h>

#include <map>

namespace service {
namespace {

// Characters a unit word may hold unquoted; "%" and "$" are absent because unitValue doubles them
// instead of quoting.
bool isPlain(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 is taken as it is
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/':
    case '.':
    case '_':
    case '-':
    case '+':
    case ',':
    case ':':
    case '@':
    case '=': return true;
    default: return false;
  }
}

}  // namespace

base::Result<std::string> unitValue(std::string_view what, std::string_view value, UnitWord kind) {
  bool plain = true;
  // First pass: refuses bad characters and decides whether quotes are needed, before any output is
  // built.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f)
      return base::fail(base::Errc::invalidInput,
                        fmt::format("{} {} contains a control character", what, base::quote(value)));
    if (kind == UnitWord::program && (c == '"' || c == '\'' || c == '\\'))
      return base::fail(base::Errc::invalidInput,
                        fmt::format("{} {} contains a quote or backslash, which systemd does not accept in a "
                                    "program name",
                                    what, base::quote(value)));
    // For example "a;b": ';' is not plain, so the argument is written "\"a;b\"".
    if (!isPlain(c) && c != '%' && c != '$') plain = false;
  }
  // A quoted value never gets its own quotes, because the template already wraps it, as in
  // Environment="HOME=...".
  bool quote = !plain && kind != UnitWord::quoted;
  std::string out;
  out.reserve(value.size() + 2);
  if (quote) out.push_back('"');
  for (char c : value) {
    if (c == '%') {
      out += "%%";
    } else if (c == '$' && kind == UnitWord::argument) {
      out += "$$";
    } else if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else {
      out.push_back(c);
    }
  }
  if (quote) out.push_back('"');
  return out;
}

base::Result<std::string> renderUnit(const UnitValues& v) {
  auto binary = unitValue("program path", v.binaryPath, UnitWord::program);
  if (!binary) return std::unexpected(binary.error());
  std::string exec = *binary + " tunnel connect";
  // "--all" wins over an instance; an empty instance adds no switch.
  if (v.options.allInstances) {
    exec += " --all";
  } else if (!v.options.instance.empty()) {
    auto name = unitValue("instance name", v.options.instance, UnitWord::argument);
    if (!name) return std::unexpected(name.error());
    exec += " --instance " + *name;
  }
  if (v.options.verbose) exec += " --verbose";
  auto home = unitValue("home directory", v.homeDir, UnitWord::quoted);
  if (!home) return std::unexpected(home.error());
  std::string programDir = v.configDir;
  // Joined with exactly one slash: "/h/.config" and "/h/.config/" both give "/h/.config/" plus the
  // program directory.
  if (!programDir.empty() && programDir.back() != '/') programDir.push_back('/');
  programDir += "tesmiro-assistant";
  auto rw = unitValue("configuration directory", programDir, UnitWord::word);
  if (!rw) return std::unexpected(rw.error());

  return fmt::format(
      "[Unit]\n"
      "Description=Tesmiro Assistant Tunnel\n"
      "Documentation={}\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={}\n"
      "\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "Environment=\"HOME={}\"\n"
      "\n"
      "# Security hardening\n"
      "NoNewPrivileges=true\n"
      "ProtectSystem=strict\n"
      "ProtectHome=read-only\n"
      "ReadWritePaths={}\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      kDocumentationURL, exec, *home, *rw);
}

void applyShowOutput(std::string_view output, ServiceInfo& info) {
  std::map<std::string, std::string, std::less<>> props;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = base::trimSpace(output.substr(0, nl));
    // A last line without a line feed is still read.
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    auto eq = line.find('=');
    // Lines without "=" or with an empty key are skipped; a repeated key keeps its last value.
    if (eq == std::string_view::npos || eq == 0) continue;
    props.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
  }
  auto get = [&](std::string_view key) -> std::string {
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
  };
  std::string active = get("ActiveState"), sub = get("SubState"), mainPID = get("MainPID");
  // Only active with substate running counts; "active (exited)" falls to the last branch.
  if (active == "active" && sub == "running") {
    info.running = true;
    long long pid = 0;
    for (char c : mainPID) {
      if (c < '0' || c > '9') break;
      pid = pid * 10 + (c - '0');
      // Stops once past the largest int value, so the sum cannot overflow; digits after a
      // non-digit are ignored, "17x9" giving 17.
      if (pid > 0x7fffffff) break;  // no process id is this large
    }
    // A zero, missing or oversized pid leaves info.pid untouched and the status plain "Running".
    if (pid > 0 && pid <= 0x7fffffff) {
      info.pid = static_cast<int>(pid);
      info.status = fmt::format("Running (PID {})", info.pid);
    } else {
      info.status = "Running";
    }
  } else if (active == "failed") {
    info.status = "Failed";
  } else if (active == "inactive") {
    info.status = "Stopped";
  } else {
    // Any other state is shown as "<active> (<sub>)"; empty output gives " ()".
    info.status = fmt::format("{} ({})", active, sub);
  }
}

}  // namespace service
