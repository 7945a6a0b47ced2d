/*
 * Runs Passphrase against an in-memory keyring and checks both what it returns and what is stored
 * afterwards. The table makes one call per case, with a value present, missing or empty, or with
 * loading or saving made to fail. The second test repeats the call to show that a passphrase is
 * made once per account and then reused.
 */
#include "bridge/coworker/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/testing/matchers.h"
#include "bridge/internal/secret/testing/memory.h"

namespace vostrel::bridge::coworker {
namespace {

using secret::testing::MemoryKeyring;
using testkit::IsError;
using testkit::IsOk;

std::string Text(const Secret& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

constexpr char kAccount[] = "store-passphrase";

TEST(Passphrase, Table) {
  const Error locked("locked");
  const Error read_only("read-only");
  struct Case {
    std::string name;
    std::optional<std::string> stored{};
    std::optional<Error> fail_load{}, fail_save{};
    std::string want{};  // "*": a new passphrase
    std::optional<Error> want_err{};
    // Left unset where nothing may be stored: after a failed save, and after a failed load, which
    // must not lead to a new passphrase being saved.
    std::optional<std::string> stored_after{};  // "*": the new passphrase
  };
  const std::vector<Case> cases = {
      {.name = "stored", .stored = "pw-stored", .want = "pw-stored", .stored_after = "pw-stored"},
      {.name = "missing", .want = "*", .stored_after = "*"},
      {.name = "stored empty",
       .stored = "",
       .want_err = secret::ErrEmptyPassphrase,
       .stored_after = ""},
      {.name = "load failing", .fail_load = locked, .want_err = locked},
      {.name = "save failing", .fail_save = read_only, .want_err = read_only},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryKeyring keyring;
    if (c.stored) {
      ASSERT_THAT(keyring.Save(kAccount, secret::FromText(*c.stored)), IsOk());
    }
    // Set only after the stored value is in place, so the failures hit Passphrase and not the
    // preparation.
    keyring.FailLoad(c.fail_load);
    keyring.FailSave(c.fail_save);

    auto got = Passphrase(keyring, kAccount);
    if (c.want_err) {
      EXPECT_THAT(got, IsError(*c.want_err));
    } else {
      ASSERT_THAT(got, IsOk());
      if (c.want == "*") {
        EXPECT_EQ(Text(*got).size(), 43u);
      } else {
        EXPECT_EQ(Text(*got), c.want);
      }
    }
    std::optional<std::string> after = keyring.Stored(kAccount);
    if (c.stored_after == "*") {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(after, Text(*got));
    } else {
      EXPECT_EQ(after, c.stored_after);
    }
  }
}

TEST(Passphrase, MadeOnceThenKept) {
  MemoryKeyring keyring;
  auto first = Passphrase(keyring, kAccount);
  ASSERT_THAT(first, IsOk());
  auto second = Passphrase(keyring, kAccount);
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(Text(*second), Text(*first));
  // Counted before the other account is used, since that call saves a passphrase of its own.
  EXPECT_EQ(keyring.Saves(), 1);
  // Each account has its own.
  auto other = Passphrase(keyring, "another");
  ASSERT_THAT(other, IsOk());
  EXPECT_NE(Text(*other), Text(*first));
}

}  // namespace
}  // namespace vostrel::bridge::coworker
