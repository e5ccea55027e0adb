/*
 * Checks the three page renderers through the public header: the success page's wording depends on
 * the granted scopes, the error page escapes its message, and a template that fails to parse falls
 * back to a plain-text 500.
 */
#include "auth/pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace auth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Pages, SuccessPageWordingFollowsTheScopes) {
  // An assistant scope outweighs the tunnel scope, so the command block must be absent even though
  // tunnel:connect is granted.
  Page cli = renderSuccessPage("https://my.tesmiro.net", {"assistant:chat", "tunnel:connect"});
  EXPECT_EQ(cli.status, 200);
  EXPECT_EQ(cli.contentType, "text/html; charset=utf-8");
  EXPECT_THAT(cli.body, HasSubstr("<title>Authenticated - Tesmiro Assistant</title>"));
  EXPECT_THAT(cli.body, HasSubstr("Authenticated!"));
  EXPECT_THAT(cli.body, HasSubstr("Your CLI is now authenticated and ready to use."));
  EXPECT_THAT(cli.body, Not(HasSubstr("tesmiro-assistant tunnel connect")));
  EXPECT_THAT(cli.body, HasSubstr("href=\"https://my.tesmiro.net/a/tesmiro-assistant-app\""));
  EXPECT_THAT(cli.body, HasSubstr("Open Tesmiro Assistant"));
  EXPECT_THAT(cli.body, HasSubstr("You can safely close this tab."));
  EXPECT_THAT(cli.body, HasSubstr("#111217"));

  Page tunnel = renderSuccessPage("https://my.tesmiro.net", {"tunnel:connect"});
  EXPECT_EQ(tunnel.status, 200);
  EXPECT_THAT(tunnel.body, Not(HasSubstr("Your CLI is now authenticated")));
  EXPECT_THAT(tunnel.body, HasSubstr("tesmiro-assistant tunnel connect"));
  EXPECT_THAT(tunnel.body, HasSubstr("navigator.clipboard.writeText"));
  EXPECT_THAT(tunnel.body, HasSubstr(">or<"));
  // assistant:a2a alone also selects the ready wording, even with a server URL that is not a URL.
  EXPECT_EQ(renderSuccessPage("u", {"assistant:a2a"}).body.find("tunnel connect"), std::string::npos);
}

TEST(Pages, ErrorPageEscapesTheMessageOnce) {
  Page page = renderErrorPage("exchange returned status 403: {\"error\":\"<b>x</b> & 'y'\"}");
  EXPECT_EQ(page.status, 400);
  EXPECT_EQ(page.contentType, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("<title>Authentication Failed - Tesmiro Assistant</title>"));
  EXPECT_THAT(page.body, HasSubstr("Please close this window and try again."));
  // Each special character appears escaped exactly once; a second pass would turn &amp; into
  // &amp;amp; and this substring would not be found.
  EXPECT_THAT(page.body, HasSubstr("exchange returned status 403: {&quot;error&quot;:&quot;&lt;b&gt;x&lt;/b&gt; "
                                   "&amp; &apos;y&apos;&quot;}"));
  EXPECT_THAT(page.body, Not(HasSubstr("<b>x")));
}

TEST(Pages, ATemplateThatDoesNotParseGivesInternalError) {
  // The section opened by {{#Open}} is never closed, so parsing fails and the status passed in is
  // replaced by 500.
  Page page = renderPage("<p>{{#Open}}never closed</p>", PageData{}, 200);
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "Internal error");
  EXPECT_THAT(page.contentType, HasSubstr("text/plain"));
}

}  // namespace
}  // namespace auth
