/*
 * Pins down the address rules with tables and the opener with fake launchers, so no program is
 * started. The navigation table goes through DecideNavigation and thereby covers both origin tests
 * at once. The permission table reuses the origin rule, and the OpenExternal tests look at what
 * reached the launcher and what came back.
 */
#include "desktop/internal/webshell/policy.h"

#include <gtest/gtest.h>

namespace vostrel::webshell {
namespace {

TEST(Navigation, OnlyTheAppsOwnOriginStaysInTheWindow) {
  struct Case {
    std::string uri;
    Navigation want;
  };
  const Case cases[] = {
      {"vostrel://app/", Navigation::kAllow},
      {"vostrel://app", Navigation::kAllow},
      {"vostrel://app/index.html?x=1#top", Navigation::kAllow},
      {"VOSTREL://APP/assets/a.js", Navigation::kAllow},
      {"about:blank", Navigation::kAllow},
      // Look-alikes of the own origin.
      {"vostrel://app.evil.com/", Navigation::kRefuse},
      {"vostrel://app@evil.com/", Navigation::kRefuse},
      {"vostrel://evil@app/", Navigation::kRefuse},
      {"vostrel://app:8080/", Navigation::kRefuse},
      {"vostrel://other/", Navigation::kRefuse},
      {"vostrel:app/", Navigation::kRefuse},
      {"vostrelx://app/", Navigation::kRefuse},
      // Outside addresses the URL opener takes.
      {"https://example.com/path?q=1", Navigation::kOpenExternally},
      {"http://example.com", Navigation::kOpenExternally},
      {"HTTPS://Example.com/", Navigation::kOpenExternally},
      {"https://user@example.com:8443/", Navigation::kOpenExternally},
      {"https://[::1]:8080/", Navigation::kOpenExternally},
      {"mailto:ann@example.com", Navigation::kOpenExternally},
      {"tel:+15551234567", Navigation::kOpenExternally},
      // Everything else is refused.
      {"https://", Navigation::kRefuse},
      {"https:///path", Navigation::kRefuse},
      {"https://:443/", Navigation::kRefuse},
      {"https:example.com", Navigation::kRefuse},
      {"mailto:", Navigation::kRefuse},
      {"file:///etc/passwd", Navigation::kRefuse},
      {"javascript:alert(1)", Navigation::kRefuse},
      {"data:text/html,<b>x</b>", Navigation::kRefuse},
      {"ftp://example.com/", Navigation::kRefuse},
      {"about:config", Navigation::kRefuse},
      {"https://example.com/a b", Navigation::kRefuse},
      {"https://example.com/\nx", Navigation::kRefuse},
      {"-x https://example.com", Navigation::kRefuse},
      {"", Navigation::kRefuse},
      {"example.com", Navigation::kRefuse},
  };
  for (const Case& c : cases) {
    // Control characters and an empty string are among the inputs, so the label is what identifies
    // a failing row.
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(DecideNavigation(c.uri), c.want);
  }
}

TEST(Permission, MicrophoneAndCameraOnlyForTheAppsOwnPages) {
  const std::string app = "vostrel://app/index.html";
  struct Case {
    std::string label;
    PermissionAsk ask;
    std::string page;
    bool want;
  };
  // Fields a row does not name keep their false default. "nothing named" therefore asks for
  // nothing and is refused, since a grant needs at least one of microphone, camera or device
  // names.
  const Case cases[] = {
      {"microphone", {.microphone = true}, app, true},
      {"camera", {.camera = true}, app, true},
      {"both", {.microphone = true, .camera = true}, app, true},
      {"device names", {.device_names = true}, app, true},
      {"screen", {.screen = true}, app, false},
      {"microphone with screen", {.microphone = true, .screen = true}, app, false},
      {"other", {.other = true}, app, false},
      {"nothing named", {}, app, false},
      {"microphone elsewhere", {.microphone = true}, "https://example.com/", false},
      {"camera for a look-alike", {.camera = true}, "vostrel://app.evil/", false},
      {"no page", {.microphone = true}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(GrantPermission(c.ask, c.page), c.want);
  }
}

TEST(OpenExternal, StartsXdgOpenWithTheAddressAsOneArgument) {
  std::vector<std::vector<std::string>> launched;
  // Copies each argument vector, so the checks can look at it after OpenExternal has returned.
  Launcher fake = [&](const std::vector<std::string>& argv) -> Result<> {
    launched.push_back(argv);
    return Ok();
  };
  // Full of characters a shell would act on, yet without a space, which IsExternalURL would
  // refuse. It has to arrive unchanged as a single argument.
  const std::string uri = "https://example.com/a?b=c&d=$(rm${IFS}-rf${IFS}~);e='f'|x";
  ASSERT_TRUE(OpenExternal(uri, fake));
  ASSERT_TRUE(OpenExternal("mailto:ann@example.com", fake));
  ASSERT_EQ(launched.size(), 2u);
  EXPECT_EQ(launched[0], (std::vector<std::string>{"xdg-open", uri}));
  EXPECT_EQ(launched[1], (std::vector<std::string>{"xdg-open", "mailto:ann@example.com"}));
}

TEST(OpenExternal, RefusesOtherAddressesWithoutStartingAnything) {
  int launched = 0;
  Launcher fake = [&](const std::vector<std::string>&) -> Result<> {
    ++launched;
    return Ok();
  };
  // Each fails IsExternalURL: "--help" has no colon and so no scheme, the others have a scheme
  // outside the four accepted. The app's own address is among them, because staying in the window
  // and being opened outside are separate rights.
  for (std::string uri :
       {"file:///home", "vostrel://app/", "javascript:0", "--help", "smb://x/y"}) {
    SCOPED_TRACE(uri);
    auto r = OpenExternal(uri, fake);
    ASSERT_FALSE(r);
    // Callers can tell a refused address from a failed launch by this sentinel.
    EXPECT_TRUE(Is(r.error(), ErrNotOpenable));
  }
  // Checked after the loop, so it covers all the addresses: the refusal has to come before the
  // launcher is called.
  EXPECT_EQ(launched, 0);
}

TEST(OpenExternal, ReportsTheLaunchersFailure) {
  Launcher failing = [](const std::vector<std::string>&) -> Result<> {
    return Error("spawn: no xdg-open");
  };
  auto r = OpenExternal("https://example.com/", failing);
  ASSERT_FALSE(r);
  // The exact text shows that the launcher's error is passed on without a prefix.
  EXPECT_EQ(r.error().Text(), "spawn: no xdg-open");
}

}  // namespace
}  // namespace vostrel::webshell
