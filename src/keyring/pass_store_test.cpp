/*
 * Runs the keyring Store against a real pass store in a temporary GnuPG home, with no session bus,
 * so the Secret Service cannot be reached. The fixture generates a key without passphrase,
 * initialises the store for it and stops gpg-agent afterwards. The tests cover round trips,
 * awkward names ending up as single files, the fallback from open(), refusal of an uninitialised
 * store, and the encoding of entry names.
 */
#include "keyring/backends.h"
#include "keyring/store.h"
#include "support/programs.h"
#include "support/scoped.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>

namespace keyring {
namespace {

using support::ProgramResult;
using support::ScopedEnv;
using support::TempDir;
using ::testing::HasSubstr;

// A real password store: a throwaway GnuPG home with a key without
// passphrase, and a store initialised for it. The gpg-agent it starts is
// stopped again at the end.
class PassStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::onPath("pass") || !support::onPath("gpg")) GTEST_SKIP() << "pass or gpg not installed";
    ASSERT_FALSE(dir_.path().empty());
    const auto gnupg = dir_.path() / "gnupg";
    std::filesystem::create_directory(gnupg);
    // GnuPG expects its home directory to be accessible by its owner only.
    std::filesystem::permissions(gnupg, std::filesystem::perms::owner_all);
    store_ = dir_.path() / "store";
    env_.emplace_back("GNUPGHOME", gnupg.string());
    env_.emplace_back("PASSWORD_STORE_DIR", store_.string());
    // No session bus here, so open(any) has to fall back to pass.
    env_.emplace_back("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    // The temporary directory has no "bus" socket, so checkSessionBus fails here as well as
    // through the unset bus address.
    env_.emplace_back("XDG_RUNTIME_DIR", dir_.path().string());
    // Set before key generation so TearDown stops the agent even when generation or pass init
    // fails part way.
    agentStarted_ = true;
    ProgramResult key = support::runProgram({"gpg", "--batch", "--passphrase", "", "--quick-generate-key",
                                             "ta test <ta@test.invalid>", "future-default", "default", "never"});
    ASSERT_EQ(key.exitCode, 0) << "gpg key generation failed";
    ProgramResult init = support::runProgram({"pass", "init", "ta@test.invalid"});
    ASSERT_EQ(init.exitCode, 0) << init.out;
  }

  void TearDown() override {
    if (agentStarted_) support::runProgram({"gpgconf", "--kill", "gpg-agent"});
  }

  Store open() {
    // Asks for pass alone, so no Secret Service attempt comes first.
    auto s = Store::open(BackendChoice::pass);
    EXPECT_TRUE(s) << s.error().message;
    return std::move(*s);
  }

  TempDir dir_;
  std::filesystem::path store_;
  std::list<ScopedEnv> env_;
  bool agentStarted_ = false;
};

TEST_F(PassStore, RoundTripsTokensAndReportsMissingOnes) {
  Store s = open();
  EXPECT_EQ(s.backendName(), "pass");
  auto missing = s.getCLIToken("prod");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error())) << missing.error().message;

  // A back-end that trims output or keeps only the first line would lose the trailing newline or
  // the second line.
  const std::string values[] = {"plain", "ends with newline\n", "two\nlines", "ünïcödé"};
  for (const std::string& v : values) {
    ASSERT_TRUE(s.setCLIToken("prod", v));
    auto got = s.getCLIToken("prod");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, v);
  }
  // The item key "cli-token:prod" holds only safe characters, so it becomes the file name
  // unchanged, with ".gpg" appended.
  EXPECT_TRUE(std::filesystem::exists(store_ / "tesmiro-assistant" / "cli-token:prod.gpg"));

  ASSERT_TRUE(s.deleteCLIToken("prod"));
  auto gone = s.getCLIToken("prod");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotFound(gone.error()));
  EXPECT_TRUE(s.deleteCLIToken("prod"));
  // Nothing was ever stored under this name; the call returns nothing and must simply not fail.
  s.deleteAllForInstance("never-stored");
}

TEST_F(PassStore, OddNamesStayInsideTheStore) {
  Store s = open();
  const std::string names[] = {"../../escape", "a/b", "-rf", "with space"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(s.setInstanceToken(n, "v-" + n));
    auto got = s.getInstanceToken(n);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "v-" + n);
  }
  // Every entry is one file directly in the program's folder of the store.
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(store_)) {
    // pass init writes .gpg-id at the store root; it is not an entry.
    if (!e.is_regular_file() || e.path().filename() == ".gpg-id") continue;
    EXPECT_EQ(e.path().parent_path(), store_ / "tesmiro-assistant") << e.path();
    ++files;
  }
  // Four names give four files, so the slashes were encoded instead of creating subfolders.
  EXPECT_EQ(files, 4);
  // Left unencoded, "../../escape" would climb from store/<folder>/ to the temporary directory
  // itself as escape.gpg.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "escape.gpg"));
}

TEST_F(PassStore, IsTheFallbackWithoutSessionBus) {
  auto s = Store::open();
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->backendName(), "pass");
}

TEST_F(PassStore, UninitialisedStoreIsNotUsed) {
  // The directory does not exist, so no store is initialised there and the pass fallback fails
  // too.
  ScopedEnv elsewhere("PASSWORD_STORE_DIR", (dir_.path() / "no-store").string());
  auto s = Store::open();
  ASSERT_FALSE(s);
  // The error is the Secret Service's, not the fallback's.
  EXPECT_THAT(s.error().message, HasSubstr("failed to open keyring: no D-Bus session bus"));
}

TEST(PassEntryName, EncodesEverythingButSafeCharacters) {
  EXPECT_EQ(detail::passEntryName("instance-token:prod_1.x"), "instance-token:prod_1.x");
  // Letters, digits, '-', '_', '.' and ':' stay as they are; anything else becomes %XX, e.g. '/'
  // gives %2F, ' ' gives %20 and '%' gives %25. So ".." survives but can no longer climb folders.
  EXPECT_EQ(detail::passEntryName("cli-token:../a b/%"), "cli-token:..%2Fa%20b%2F%25");
}

}  // namespace
}  // namespace keyring
