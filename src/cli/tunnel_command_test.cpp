/*
 * Checks decideTools against a table in which each case sets the configuration's enabled values
 * and the two flags, then compares the decision with the expected filesystem and terminal pair.
 */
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
    std::optional<bool> fsFlag, termFlag;  // nullopt: not given
    bool wantFs, wantTerm;
  };
  const auto none = std::nullopt;
  const Case cases[] = {
      {"defaults", none, none, none, none, true, false},
      {"explicit --filesystem=false beats config true", true, none, false, none, false, false},
      {"config applies without the flag", false, true, none, none, false, true},
      {"explicit --terminal beats config false", none, false, none, true, true, true},
      {"explicit --filesystem=true beats config false", false, none, true, none, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg;
    // The tunnel section is created only when a case sets a configuration value, so the defaults
    // case runs with no tunnel section at all rather than an empty one.
    if (c.fsConfig || c.termConfig) {
      cfg.tunnel = config::TunnelConfig{};
      cfg.tunnel->tools.filesystem.enabled = c.fsConfig;
      cfg.tunnel->tools.terminal.enabled = c.termConfig;
    }
    ToolDecision d = decideTools(cfg, c.fsFlag, c.termFlag);
    EXPECT_EQ(d.filesystem, c.wantFs);
    EXPECT_EQ(d.terminal, c.wantTerm);
  }
}

}  // namespace
}  // namespace cli
