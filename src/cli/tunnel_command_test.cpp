#include "cli/tunnel_command.h"

#include "config/config.h"

#include <gtest/gtest.h>

#include <optional>

namespace cli {
namespace {

TEST(TunnelConnect, ToolDecision) {
  struct Case {
    const char* name;
    std::optional<bool> fsConfig, termConfig;
    bool fsFlag, fsGiven, termFlag, termGiven;
    bool wantFs, wantTerm;
  };
  const Case cases[] = {
      {"defaults", std::nullopt, std::nullopt, true, false, false, false, true, false},
      {"explicit --filesystem=false beats config true", true, std::nullopt, false, true, false, false, false, false},
      {"config applies without the flag", false, true, true, false, false, false, false, true},
      {"explicit --terminal beats config false", std::nullopt, false, true, false, true, true, true, true},
      {"explicit --filesystem=true beats config false", false, std::nullopt, true, true, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    if (c.fsConfig || c.termConfig) {
      cfg.tunnel = config::TunnelConfig{};
      cfg.tunnel->tools.filesystem.enabled = c.fsConfig;
      cfg.tunnel->tools.terminal.enabled = c.termConfig;
    }
    ToolDecision d = decideTools(cfg, c.fsFlag, c.fsGiven, c.termFlag, c.termGiven);
    EXPECT_EQ(d.filesystem, c.wantFs);
    EXPECT_EQ(d.terminal, c.wantTerm);
  }
}

}  // namespace
}  // namespace cli
