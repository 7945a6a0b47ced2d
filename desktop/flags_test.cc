#include "desktop/flags.h"

#include <gtest/gtest.h>

namespace vostrel::desktop {
namespace {

TEST(ParseFlags, Forms) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool preview;
    std::string root;
  };
  const Flags defaults;
  const Case cases[] = {
      {{}, defaults.server, false, ""},
      {{"-server", "http://a"}, "http://a", false, ""},
      {{"-server=http://a"}, "http://a", false, ""},
      {{"--server", "http://a"}, "http://a", false, ""},
      {{"--server=http://a=b"}, "http://a=b", false, ""},
      {{"-server="}, "", false, ""},
      {{"-preview"}, defaults.server, true, ""},
      {{"--preview"}, defaults.server, true, ""},
      {{"-preview=true"}, defaults.server, true, ""},
      {{"-preview=false"}, defaults.server, false, ""},
      {{"-preview=0", "-root", "/r"}, defaults.server, false, "/r"},
      // A boolean takes no separate value: "false" is the first non-flag and ends the flags.
      {{"-preview", "false", "-root", "/r"}, defaults.server, true, ""},
      {{"-root", "/r", "extra", "-server", "http://a"}, defaults.server, false, "/r"},
      {{"--", "-server", "http://a"}, defaults.server, false, ""},
      {{"-", "-preview"}, defaults.server, false, ""},
      // A value may itself start with a dash.
      {{"-root", "-preview"}, defaults.server, false, "-preview"},
      {{"-root", "/a", "-root", "/b"}, defaults.server, false, "/b"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto f = ParseFlags(c.args);
    ASSERT_TRUE(f.has_value()) << f.error();
    EXPECT_EQ(f->server, c.server);
    EXPECT_EQ(f->preview, c.preview);
    EXPECT_EQ(f->root, c.root);
  }
}

TEST(ParseFlags, EveryTextFlagSetsItsField) {
  auto f = ParseFlags({"-server=s", "-root=r", "-db=d", "-zav-issuer=i", "-zav-client-id=c",
                       "-zav-redirect=rd", "-zav-authorize=a", "-zav-token=t", "-admin-url=u",
                       "-zav-api=api", "-garvel-url=g", "-smoke=p"});
  ASSERT_TRUE(f.has_value()) << f.error();
  EXPECT_EQ(f->server, "s");
  EXPECT_EQ(f->root, "r");
  EXPECT_EQ(f->db, "d");
  EXPECT_EQ(f->zav_issuer, "i");
  EXPECT_EQ(f->zav_client_id, "c");
  EXPECT_EQ(f->zav_redirect, "rd");
  EXPECT_EQ(f->zav_authorize, "a");
  EXPECT_EQ(f->zav_token, "t");
  EXPECT_EQ(f->admin_url, "u");
  EXPECT_EQ(f->zav_api, "api");
  EXPECT_EQ(f->garvel_url, "g");
  EXPECT_EQ(f->smoke, "p");
}

TEST(ParseFlags, Defaults) {
  const Flags f;
  EXPECT_EQ(f.zav_redirect, "http://127.0.0.1:8721/callback");
  EXPECT_FALSE(f.preview);
  EXPECT_TRUE(f.root.empty());
  EXPECT_TRUE(f.db.empty());
  // The public client id: "zav_" and 32 lower-case hexadecimal digits.
  ASSERT_EQ(f.zav_client_id.size(), 36u);
  EXPECT_TRUE(f.zav_client_id.starts_with("zav_"));
  for (char c : f.zav_client_id.substr(4)) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  }
}

TEST(ParseFlags, Errors) {
  struct Case {
    std::vector<std::string> args;
    const Error* want;
    std::string text;
  };
  const Case cases[] = {
      {{"-nope"}, &ErrUsage, "flag provided but not defined: -nope"},
      {{"-preview", "-nope=1"}, &ErrUsage, "flag provided but not defined: -nope"},
      {{"-server"}, &ErrUsage, "flag needs an argument: -server"},
      {{"-preview=maybe"}, &ErrUsage, "invalid boolean value for flag -preview: maybe"},
      {{"---server", "x"}, &ErrUsage, "bad flag syntax: ---server"},
      {{"-=x"}, &ErrUsage, "bad flag syntax: -=x"},
      {{"-h"}, &ErrHelp, ""},
      {{"--help"}, &ErrHelp, ""},
      {{"-preview", "-help"}, &ErrHelp, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    auto f = ParseFlags(c.args);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(Is(f.error(), *c.want)) << f.error();
    if (!c.text.empty()) {
      EXPECT_EQ(f.error().Text(), c.text);
    }
  }
}

TEST(Usage, ListsEveryFlagWithItsTextAndNonEmptyDefault) {
  std::string u = Usage("vostrel");
  for (std::string_view name :
       {"-server string", "-root string", "-db string", "-preview\n", "-zav-issuer string",
        "-zav-client-id string", "-zav-redirect string", "-zav-authorize string",
        "-zav-token string", "-admin-url string", "-zav-api string", "-garvel-url string"}) {
    EXPECT_NE(u.find(name), std::string::npos) << name;
  }
  EXPECT_NE(u.find("run the shell against seeded sample data, with no server and no sign-in"),
            std::string::npos);
  EXPECT_NE(u.find("(default \"http://127.0.0.1:8721/callback\")"), std::string::npos);
  // Empty and false defaults are not shown.
  EXPECT_EQ(u.find("(default \"\")"), std::string::npos);
  EXPECT_EQ(u.find("(default false)"), std::string::npos);
}

}  // namespace
}  // namespace vostrel::desktop
