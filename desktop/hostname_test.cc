/*
 * Checks the name rules through a fake reader, then makes one call against the real operating
 * system.
 */
#include "desktop/hostname.h"

#include <gtest/gtest.h>

namespace vostrel::desktop {
namespace {

TEST(HostName, Table) {
  struct Case {
    std::optional<std::string> raw;
    std::string want;
  };
  // "studio.local.local" has 18 characters and loses 6 once, which leaves "studio.local".
  const Case cases[] = {
      {"studio", "studio"},
      {"studio.local", "studio"},
      {"studio.local.local", "studio.local"},
      {"STUDIO.LOCAL", "STUDIO.LOCAL"},
      {"studio.Local", "studio.Local"},
      {"a.local", "a"},
      {".local", ""},  // six characters: longer than five, so the ending goes
      {"local", "local"},
      {"studio.localhost", "studio.localhost"},
      {"", "this computer"},
      {std::nullopt, "this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<unreadable>"));
    // The lambda returns the optional itself, so std::nullopt arrives as an unreadable name, not
    // as empty text.
    EXPECT_EQ(hostName([&] { return c.raw; }), c.want);
  }
}

TEST(HostName, SystemNameIsNeverEmpty) { EXPECT_FALSE(hostName().empty()); }

}  // namespace
}  // namespace vostrel::desktop
