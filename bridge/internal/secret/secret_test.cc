/*
 * Runs passphrase making and resolving against a keyring held in memory, whose loads and saves can
 * be made to fail and are counted. The counts show which steps Resolve took, and the value left in
 * the ring shows what it did to the store. Each case starts with a new ring, so no stored value or
 * failure carries over.
 */
#include "bridge/internal/secret/secret.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bridge/internal/secret/testing/memory.h"

namespace vostrel::bridge::secret {
namespace {

using testing::MemoryKeyring;

std::string Text(const Secret& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Without '=' in this set, leftover padding fails the check as well.
constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(Generate, Makes43StandardBase64Characters) {
  // A fixed seed keeps the run repeatable.
  auto random = NewDeterministicRandom(7);
  std::string first;
  for (int i = 0; i < 50; ++i) {
    auto p = generate(*random);
    ASSERT_TRUE(p.has_value()) << p.error();
    std::string t = Text(*p);
    ASSERT_EQ(t.size(), 43u) << t;
    EXPECT_EQ(t.find_first_not_of(kB64), std::string::npos) << t;
    if (i == 0) first = t;
    if (i > 0) {
      EXPECT_NE(t, first);
    }
  }
  // The system source gives passphrases of the same shape.
  auto p = generate();
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(Text(*p).size(), 43u);
}

TEST(Resolve, Table) {
  const Error load_broken("locked");
  const Error save_broken("read-only");
  struct Case {
    std::string name{};
    std::string given{};
    // Unset means nothing is stored, which leads to a new passphrase; "" means an empty value is
    // stored, which is an error.
    std::optional<std::string> stored{};  // what the account holds before
    std::optional<Error> fail_load{}, fail_save{};
    // Expected: the passphrase ("*" for a new one), or the error.
    std::string want{};
    std::optional<Error> want_err{};
    std::optional<std::string> stored_after{};  // "*" for the new passphrase
    // Counts attempts, so a failing save is 1 although it leaves nothing stored.
    int saves = 0;
  };
  std::vector<Case> cases = {
      {.name = "given wins",
       .given = "pw-given",
       .stored = "pw-stored",
       .fail_load = load_broken,
       .fail_save = save_broken,
       .want = "pw-given",
       .stored_after = "pw-stored",
       .saves = 0},
      {.name = "stored", .stored = "pw-stored", .want = "pw-stored", .stored_after = "pw-stored"},
      {.name = "stored with spaces and line break",
       .stored = "  pw\n",
       .want = "  pw\n",
       .stored_after = "  pw\n"},
      {.name = "stored empty",
       .stored = "",
       .want_err = ErrEmptyPassphrase,
       .stored_after = "",
       .saves = 0},
      {.name = "missing", .want = "*", .stored_after = "*", .saves = 1},
      {.name = "save failing", .fail_save = save_broken, .want_err = save_broken, .saves = 1},
      {.name = "load failing", .fail_load = load_broken, .want_err = load_broken, .saves = 0},
      {.name = "load failing with something stored",
       .stored = "pw-stored",
       .fail_load = load_broken,
       .want_err = load_broken,
       .stored_after = "pw-stored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryKeyring ring;
    // The value goes in before the failures are set, or a case with fail_save could not store its
    // own starting value.
    if (c.stored) {
      ASSERT_TRUE(ring.Save("store", FromText(*c.stored)).has_value());
    }
    // Storing the starting value counts too: in the "stored" case the ring stands at 1 before and
    // after Resolve, which gives 0.
    int saves_before = ring.Saves();
    ring.FailLoad(c.fail_load);
    ring.FailSave(c.fail_save);
    auto got = Resolve(ring, "store", FromText(c.given));
    if (c.want_err) {
      ASSERT_FALSE(got.has_value()) << Text(*got);
      EXPECT_TRUE(Is(got.error(), *c.want_err)) << got.error();
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      if (c.want == "*") {
        EXPECT_EQ(Text(*got).size(), 43u);
      } else {
        EXPECT_EQ(Text(*got), c.want);
      }
    }
    // With a given passphrase both failures are set as well, so touching the keyring would show
    // here or as an error.
    if (!c.given.empty()) {
      EXPECT_EQ(ring.Loads(), 0);
    }
    EXPECT_EQ(ring.Saves() - saves_before, c.saves);
    auto after = ring.Stored("store");
    if (c.stored_after == "*") {
      ASSERT_TRUE(after.has_value());
      // The new text is not known beforehand, so the stored value is compared with the returned
      // one.
      EXPECT_EQ(*after, Text(*got));
    } else {
      EXPECT_EQ(after, c.stored_after);
    }
  }
}

TEST(Resolve, ErrorTextsNameTheStep) {
  MemoryKeyring ring;
  ring.FailSave(Error("disk full"));
  auto r = Resolve(ring, "store", Secret());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "secret: store passphrase: disk full");

  // The failed save left nothing behind. Now an empty value is stored, so Resolve stops at the
  // load step and its error carries no step prefix.
  ring.FailSave(std::nullopt);
  ASSERT_TRUE(ring.Save("store", Secret()).has_value());
  r = Resolve(ring, "store", Secret());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "secret: empty passphrase stored");
}

TEST(Resolve, MadeOnceThenTheSameText) {
  MemoryKeyring ring;
  auto first = Resolve(ring, "store", Secret());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto second = Resolve(ring, "store", Secret());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(Text(*second), Text(*first));
  // The second call found the first one's passphrase, so only the first call saved.
  EXPECT_EQ(ring.Saves(), 1);
  // Another account gets its own passphrase.
  auto other = Resolve(ring, "other", Secret());
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_NE(Text(*other), Text(*first));
}

}  // namespace
}  // namespace vostrel::bridge::secret
