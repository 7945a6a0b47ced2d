/*
 * Runs StartUpdates on a real dispatcher without a manifest URL and calls the bound names as the
 * front end would, checking the JSON state, the refused move and the clash of names.
 */
#include "desktop/updates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/context.h"

namespace vostrel::desktop {
namespace {

TEST(StartUpdates, BindsTheCallsAndAnswersTheState) {
  auto d = webshell::Dispatcher::New();
  // Preview: no manifest, so no updates.
  auto svc = StartUpdates({.dispatcher = d.get()});
  ASSERT_TRUE(svc) << svc.error();
  EXPECT_THAT(d->Names(),
              ::testing::IsSupersetOf({"UpdateService.Check", "UpdateService.Install",
                                       "UpdateService.MoveToApplications", "UpdateService.State"}));
  const webshell::Json idle = {{"supported", false},
                               {"current", ""},
                               {"status", "idle"},
                               {"canInstall", false},
                               {"canMove", false}};
  // Without a manifest, Check still succeeds and answers the same idle state as State.
  for (const char* call : {"UpdateService.State", "UpdateService.Check"}) {
    SCOPED_TRACE(call);
    auto r = d->Call(Context::Background(), call, webshell::Json::array());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, idle);
  }
  auto moved =
      d->Call(Context::Background(), "UpdateService.MoveToApplications", webshell::Json::array());
  // The error in the service's reply arrives as a failed call, not as JSON.
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), updater::kCannotInstallThere);
  // A second service cannot take the same names.
  EXPECT_FALSE(StartUpdates({.dispatcher = d.get()}));
  // svc is declared after d, so it is destroyed first, while the bound handlers still point at it;
  // hence the close here.
  d->Close();
}

}  // namespace
}  // namespace vostrel::desktop
