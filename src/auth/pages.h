#pragma once
// The pages the browser shows at the end of a sign-in, from the HTML
// templates in templates/ (compiled into the program). Values are inserted
// with HTML escaping.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace auth {

struct Page {
  int status = 200;
  std::string contentType;
  std::string body;
};

// Values for a template: texts for {{Name}}, flags for {{#Name}} sections.
struct PageData {
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> flags;
};

// Status 200: "Authenticated!" with a link to serverURL + "/a/tesmiro-assistant-app".
// With "assistant:chat" or "assistant:a2a" among the scopes it says the CLI is
// ready; otherwise it shows the tunnel command with a copy button.
Page renderSuccessPage(const std::string& serverURL, const std::vector<std::string>& scopes);
// Status 400: "Authentication Failed" with `message` as text.
Page renderErrorPage(const std::string& message);

// Renders template text (parsed once per distinct text) as an HTML page with
// `status`; a template that does not parse or render gives status 500 with the
// plain text "Internal error".
Page renderPage(std::string_view templateText, const PageData& data, int status);

// The page templates compiled into the program, by file name.
struct EmbeddedPage {
  std::string_view name;  // file name, e.g. "success.html"
  std::string_view text;
};
std::span<const EmbeddedPage> embeddedPages();

// The embedded template of that file name ("success.html"); empty if none.
std::string_view pageTemplate(std::string_view name);

}  // namespace auth
