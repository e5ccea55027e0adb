/*
 * Tests Store in two ways. SecretServiceStore drives a real Secret Service when TA_TEST_KEYRING is
 * set; it uses names tagged with the process id and deletes every item a test touched.
 * NoSessionBus puts a recording dbus-launch first on PATH and unsets or fakes the bus address. It
 * then re-runs this binary, filtered to one NoSessionBusChild test, which performs the open and
 * checks the error. The parent checks that the child passed and that dbus-launch never ran.
 */
#include "keyring/store.h"

#include "support/programs.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstdio>
#include <fstream>
#include <list>

namespace keyring {
namespace {

using support::ProgramResult;
using support::ScopedEnv;
using support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The real Secret Service of the private test session (scripts/run-tests.sh).
class SecretServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TA_TEST_KEYRING")) GTEST_SKIP() << "needs the test session's keychain (TA_TEST_KEYRING)";
    // Secret Service only, so a pass fallback cannot make these tests pass.
    auto s = Store::open(BackendChoice::secretService);
    ASSERT_TRUE(s) << s.error().message;
    store_.emplace(std::move(*s));
    // Names unique to this process, so parallel test processes never share items.
    prefix_ = "t" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    if (!store_) return;
    // Runs even after a failed assertion and removes all three kinds for every name handed out;
    // deleting an absent item succeeds, so names used twice or never stored cost nothing.
    for (const std::string& n : used_) store_->deleteAllForInstance(n);
  }
  // Every test name goes through here so TearDown knows what to delete; with pid 4242, name("a")
  // gives "t4242-a".
  std::string name(const std::string& base) {
    used_.push_back(prefix_ + base);
    return used_.back();
  }

  // Empty when SetUp skipped or failed, which TearDown checks; Store has no default constructor,
  // so it is built only once open succeeds.
  std::optional<Store> store_;
  std::string prefix_;
  std::vector<std::string> used_;
};

// Member-function pointers let one loop run the same checks on all three token kinds.
struct Kind {
  const char* label;
  std::string_view prefix;
  base::Result<std::string> (Store::*get)(const std::string&);
  base::Status (Store::*set)(const std::string&, const std::string&);
  base::Status (Store::*del)(const std::string&);
};

const Kind kKinds[] = {
    {"instance token", kInstanceTokenPrefix, &Store::getInstanceToken, &Store::setInstanceToken,
     &Store::deleteInstanceToken},
    {"cli token", kCLITokenPrefix, &Store::getCLIToken, &Store::setCLIToken, &Store::deleteCLIToken},
    {"cli refresh token", kCLIRefreshTokenPrefix, &Store::getCLIRefreshToken, &Store::setCLIRefreshToken,
     &Store::deleteCLIRefreshToken},
};

TEST_F(SecretServiceStore, EachKindRoundTripsAndDeletes) {
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.label);
    Store& s = *store_;
    // The same name in each pass: the kind prefix keeps the three items apart.
    const std::string n = name("kinds");
    auto missing = (s.*k.get)(n);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotFound(missing.error())) << missing.error().message;

    ASSERT_TRUE((s.*k.set)(n, "first"));
    ASSERT_TRUE((s.*k.set)(n, "second"));  // overwrites, no second item
    auto got = (s.*k.get)(n);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "second");
    // The item key is the kind's prefix and the name.
    auto raw = s.get(std::string(k.prefix) + n);
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "second");

    ASSERT_TRUE((s.*k.del)(n));
    auto gone = (s.*k.get)(n);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(isNotFound(gone.error()));
    EXPECT_TRUE((s.*k.del)(n)) << "deleting a missing item succeeds";
  }
}

TEST_F(SecretServiceStore, ValuesRoundTripByteForByte) {
  // Spaces, newlines, non-ASCII text, a 4096-byte value and quotes must all come back unchanged.
  const std::string values[] = {"tok with spaces", "line1\nline2\n", "ünïcödé ✅", std::string(4096, 'x'), "\"quoted\""};
  const std::string n = name("bytes");
  for (const std::string& v : values) {
    ASSERT_TRUE(store_->setCLIToken(n, v));
    auto got = store_->getCLIToken(n);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, v);
  }
}

TEST_F(SecretServiceStore, NameThatIsNotUtf8IsAnErrorNotACrash) {
  // The byte 0xff never appears in valid UTF-8, so the key fails checkKey before any D-Bus call.
  const std::string bad = name("bad\xff");
  auto st = store_->setInstanceToken(bad, "v");
  ASSERT_FALSE(st);
  // base::quote shows the invalid byte as \xff; with pid 42 the message is: keyring set
  // "instance-token:t42-bad\xff": the item key is not valid UTF-8.
  EXPECT_EQ(st.error().message, "keyring set \"instance-token:" + bad.substr(0, bad.size() - 1) +
                                    "\\xff\": the item key is not valid UTF-8");
  auto got = store_->getInstanceToken(bad);
  ASSERT_FALSE(got);
  // The same rejection on get is a real error, not notFound, so it cannot be mistaken for a
  // missing item.
  EXPECT_FALSE(isNotFound(got.error()));
}

TEST_F(SecretServiceStore, DeleteAllForInstanceLeavesOtherInstances) {
  const std::string a = name("a"), b = name("b");
  ASSERT_TRUE(store_->setInstanceToken(a, "sa-a"));
  ASSERT_TRUE(store_->setCLIToken(a, "cli-a"));
  ASSERT_TRUE(store_->setCLIRefreshToken(a, "ref-a"));
  ASSERT_TRUE(store_->setInstanceToken(b, "sa-b"));

  store_->deleteAllForInstance(a);
  EXPECT_FALSE(store_->getInstanceToken(a));
  EXPECT_FALSE(store_->getCLIToken(a));
  EXPECT_FALSE(store_->getCLIRefreshToken(a));
  auto other = store_->getInstanceToken(b);
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, "sa-b");

  store_->deleteAllForInstance(name("never-stored"));  // nothing there: silently fine
}

TEST_F(SecretServiceStore, HandlesShareItemsAndOtherToolsFindThem) {
  const std::string n = name("shared");
  ASSERT_TRUE(store_->setInstanceToken(n, "visible"));

  // A second, separately opened handle must see what the first one stored.
  auto second = Store::open(BackendChoice::secretService);
  ASSERT_TRUE(second);
  auto got = second->getInstanceToken(n);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "visible");

  if (!support::onPath("secret-tool")) GTEST_SKIP() << "secret-tool not installed";
  ProgramResult lookup =
      support::runProgram({"secret-tool", "lookup", "service", "tesmiro-assistant", "key", "instance-token:" + n});
  EXPECT_EQ(lookup.exitCode, 0);
  EXPECT_EQ(lookup.out, "visible");
  // The item carries only its key and value: no label.
  ProgramResult search = support::runProgram(
      {"secret-tool", "search", "--all", "service", "tesmiro-assistant", "key", "instance-token:" + n});
  // The back-end stores items with an empty label, which secret-tool prints as "label = " followed
  // by the newline.
  EXPECT_THAT(search.out, HasSubstr("label = \n"));
}

// Without a session bus, open() must fail before GLib gets a chance to
// start one: a dbus-launch on PATH records whether it was ever run. Each case
// runs in a child process (this binary, filtered to one NoSessionBusChild
// test), because GLib keeps a session connection once a process has one.
class NoSessionBus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    std::filesystem::create_directories(dir_.path() / "bin");
    std::filesystem::create_directories(dir_.path() / "runtime");
    std::filesystem::create_directories(dir_.path() / "empty-store");
    marker_ = dir_.path() / "dbus-launch-ran";
    const auto fake = dir_.path() / "bin" / "dbus-launch";
    // The fake touches the marker and exits 1, so any attempt to start a bus leaves a trace
    // without starting one.
    std::ofstream(fake) << "#!/bin/sh\ntouch '" << marker_.string() << "'\nexit 1\n";
    std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    // Prepended so this fake is found before any real dbus-launch; when PATH is unset,
    // /usr/bin:/bin follows it.
    env_.emplace_back("PATH", (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.emplace_back("DISPLAY", ":0");  // with a display GLib would autolaunch a bus
    // An empty runtime directory: there is no $XDG_RUNTIME_DIR/bus socket to find.
    env_.emplace_back("XDG_RUNTIME_DIR", (dir_.path() / "runtime").string());
    // An uninitialised pass store, so open(any) cannot succeed through the fallback and returns
    // the Secret Service error.
    env_.emplace_back("PASSWORD_STORE_DIR", (dir_.path() / "empty-store").string());
    env_.emplace_back("TA_KEYRING_CHILD", "1");
  }

  void setBusAddress(std::optional<std::string> address) {
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::move(address));
  }

  // Runs NoSessionBusChild.<test> in a child process; true when it passed.
  void runChild(const std::string& test) {
    ProgramResult r = support::runProgram({"/proc/self/exe", "--gtest_filter=NoSessionBusChild." + test});
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("[       OK ] NoSessionBusChild." + test)) << r.out;
    // Exit code 0 alone is not enough: the child's OK line for this very test must appear, and
    // nothing may have been skipped.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("SKIPPED"))) << r.out;
  }

  TempDir dir_;
  std::filesystem::path marker_;
  std::list<ScopedEnv> env_;
};

// The halves that run inside the child; skipped when run directly.
class NoSessionBusChild : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TA_KEYRING_CHILD")) GTEST_SKIP() << "runs as a child of NoSessionBus";
  }
};

TEST_F(NoSessionBus, OpenFailsWithoutTryingToStartABus) {
  setBusAddress(std::nullopt);
  runChild("NoBusConfigured");
  // The marker's absence shows that dbus-launch was never run.
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(NoSessionBusChild, NoBusConfigured) {
  // Both choices must fail with the same message: under any, pass fails in the empty store and the
  // Secret Service's error is returned.
  for (BackendChoice choice : {BackendChoice::any, BackendChoice::secretService}) {
    auto s = Store::open(choice);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message,
              "failed to open keyring: no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and "
              "$XDG_RUNTIME_DIR/bus does not exist");
  }
}

TEST_F(NoSessionBus, AutolaunchAddressIsRefused) {
  // checkSessionBus refuses any address containing "autolaunch:" before GLib sees it.
  setBusAddress("autolaunch:");
  runChild("AutolaunchAddress");
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(NoSessionBusChild, AutolaunchAddress) {
  auto s = Store::open();
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message, StartsWith("failed to open keyring: "));
  EXPECT_THAT(s.error().message, HasSubstr("autolaunch"));
}

TEST_F(NoSessionBus, DeadBusSocketFails) {
  // A socket file nobody listens on: connecting is refused immediately.
  const auto sock = dir_.path() / "runtime" / "bus";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  // bind creates the socket file; closing the descriptor leaves the file with nothing listening,
  // so checkSessionBus sees a socket and lets GLib try to connect.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);                  // bound but never listening
  setBusAddress(std::nullopt);  // found through $XDG_RUNTIME_DIR/bus
  runChild("DeadBusSocket");
  EXPECT_FALSE(std::filesystem::exists(marker_));
}

TEST_F(NoSessionBusChild, DeadBusSocket) {
  auto s = Store::open();
  ASSERT_FALSE(s);
  // Only the prefix is checked; the rest is the text of the connection error.
  EXPECT_THAT(s.error().message, StartsWith("failed to open keyring: "));
}

TEST(NotFoundError, IsDistinctFromFailures) {
  EXPECT_TRUE(isNotFound(notFoundError()));
  EXPECT_EQ(notFoundError().message, "not found in keyring");
  // The right code with wrapped text is not the not-found error, and neither is the right text
  // with the wrong code.
  EXPECT_FALSE(isNotFound(base::Error{base::Errc::notFound, "keyring get \"x\": something else"}));
  EXPECT_FALSE(isNotFound(base::Error{base::Errc::unavailable, "not found in keyring"}));
}

}  // namespace
}  // namespace keyring
