/*
 * Renders the browser's result pages from mustache templates. pageTemplate finds a template's text
 * by name, renderPage fills it with texts and boolean flags, and the success and error pages
 * choose the values and status. Parsed templates are cached for the whole process, under one
 * mutex.
 */
#include "auth/pages.h"

#include "base/mustache.h"

#include <algorithm>
#include <memory>
#include <mutex>

namespace auth {
namespace {

namespace mustache = kainjow::mustache;

constexpr const char* kHTML = "text/html; charset=utf-8";

// Returned when a template fails to parse or to render.
Page internalError() { return Page{500, "text/plain; charset=utf-8", "Internal error"}; }

}  // namespace

Page renderPage(std::string_view templateText, const PageData& data, int status) {
  // Templates are parsed on first use and kept; rendering is serialised
  // because a template object records its errors while rendering.
  static std::mutex mu;
  // Keyed by the template text itself; std::less<> lets find() take the string_view without
  // building a string.
  static std::map<std::string, std::unique_ptr<mustache::mustache>, std::less<>> parsed;
  std::lock_guard lock(mu);
  auto it = parsed.find(templateText);
  if (it == parsed.end()) {
    it = parsed.emplace(std::string(templateText), std::make_unique<mustache::mustache>(std::string(templateText)))
             .first;
  }
  mustache::mustache& tmpl = *it->second;
  if (!tmpl.is_valid()) return internalError();
  mustache::data values;
  for (const auto& [name, text] : data.texts) values.set(name, text);
  for (const auto& [name, flag] : data.flags)
    values.set(name, flag ? mustache::data::type::bool_true : mustache::data::type::bool_false);
  std::string body = tmpl.render(values);
  // Checked again after rendering, because a render can record an error on the template.
  if (!tmpl.is_valid()) return internalError();
  return Page{status, kHTML, std::move(body)};
}

Page renderSuccessPage(const std::string& serverURL, const std::vector<std::string>& scopes) {
  // Scopes of {"tunnel:connect"} alone give false, and so does an empty list.
  const bool cliAuth =
      std::ranges::any_of(scopes, [](const std::string& s) { return s == "assistant:chat" || s == "assistant:a2a"; });
  PageData data;
  data.texts["AssistantURL"] = serverURL + "/a/tesmiro-assistant-app";
  data.flags["IsCLIAuth"] = cliAuth;
  return renderPage(pageTemplate("success.html"), data, 200);
}

Page renderErrorPage(const std::string& message) {
  PageData data;
  data.texts["Error"] = message;
  return renderPage(pageTemplate("error.html"), data, 400);
}

std::string_view pageTemplate(std::string_view name) {
  for (const EmbeddedPage& page : embeddedPages()) {
    if (page.name == name) return page.text;
  }
  // An unknown name gives an empty view, which renderPage parses as an empty template.
  return {};
}

}  // namespace auth
