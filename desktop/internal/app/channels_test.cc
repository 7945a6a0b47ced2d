// Channels, direct messages, join links and members on the test chat server: name and member
// list cleaning, ids checked before they reach the server, a direct message found again (and a
// three-person one never taken for a pair), a channel created, joined by its members and
// deleted, sorting, muting, refusals that change nothing locally, customers, invitations and a
// guest brought in by a customer's join link.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/chatapi/client.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/two_accounts_fixture.h"
#include "tests/chatserver/server.h"

namespace vostrel::app {
namespace {

using testing::Sentence;

// The helpers read the chat server's own state, so a test can check what really changed there
// instead of trusting what a client call returned.
class Channels : public testing::TwoAccounts {
 protected:
  // A channel that does not exist gives an empty list, which the deletion test relies on. The
  // lookup uses find because operator[] would add an empty channel and so change ChannelCount.
  std::vector<std::string> ServerMembers(const std::string& channel) {
    return server_->With([&](chatserver::State& s) {
      auto it = s.channels.find(channel);
      return it == s.channels.end() ? std::vector<std::string>{} : it->second.members;
    });
  }
  // Taken before and after refused or repeated calls, to show that they created nothing on the
  // server.
  size_t ChannelCount() {
    return server_->With([](chatserver::State& s) { return s.channels.size(); });
  }
  // The HTTP status of a refusal that came back from the server unchanged, else 0.
  static int Status(const Error& err) {
    // An error made in the app before a request is sent holds no chatapi::Error and so gives 0.
    // The case tables below use 0 for such local refusals and 403, 404 or 410 for the server's
    // own.
    const auto* e = As<chatapi::Error>(err);
    return e ? e->Status : 0;
  }
  // The workspace "Partners" with Alice as its administrator and Bob as a plain member.
  std::string SeedPartners() {
    // This workspace is separate from the fixture's ws_, and its id is returned. In each pair the
    // number is the role: 1 for the administrator, 3 for the plain member.
    return server_->SeedWorkspace("Partners", "partners", {{alice_->user, 1}, {bob_->user, 3}});
  }
};

// The query and the fragment must be cut off before the text is split at slashes: in
// "join/tok123#frag/x" the last segment would otherwise be "x". Trailing slashes are skipped, so
// "/join/abc///" gives "abc", and text without a token gives an empty string instead of an error.
TEST(JoinLinkToken, TakesTheLastPathSegment) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"  tok123  ", "tok123"},
      {"https://chat.example/join/tok123/?utm=x#top", "tok123"},
      {"https://chat.example/join/tok123#frag/x", "tok123"},
      {"/join/abc///", "abc"},
      {" ? ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(joinLinkToken(c.text), c.want);
  }
}

TEST_F(Channels, CreateCleansNameAndMembersAndChecksIds) {
  Client& a = *alice_->client;
  // "#Sales  Team " loses its leading # and outer blanks, is lower-cased, and its two inner blanks
  // become one hyphen: "sales-team". The member list holds Bob twice, Alice herself and two blank
  // entries, which must not make the call fail.
  auto created = a.CreateChannel(ctx_, " " + ws_ + " ", "#Sales  Team ", " topic ", false,
                                 {" " + bob_->user + " ", alice_->user, "", "   ", bob_->user}, "");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->Name, "sales-team");
  EXPECT_EQ(created->Topic, "topic");
  EXPECT_EQ(created->Kind, "public");
  // The blanks around Bob's id are gone and Alice's own id was not sent as a member.
  auto members = ServerMembers(created->ID);
  EXPECT_NE(std::find(members.begin(), members.end(), bob_->user), members.end());
  // Exactly one entry: Alice is a member because she created the channel, and naming her in the
  // list does not add her again.
  EXPECT_EQ(std::count(members.begin(), members.end(), alice_->user), 1);

  auto priv = a.CreateChannel(ctx_, ws_, "secret", "", true, {}, "");
  ASSERT_TRUE(priv) << priv.error();
  EXPECT_EQ(priv->Kind, "private");

  // Counted after the two successful creations, so an equal count at the end means that no refused
  // case left a channel behind.
  const size_t before = ChannelCount();
  struct Case {
    std::string name, ws, channel_name;
    std::vector<std::string> members;
    std::string want;
  };
  // Upper case spells the same UUID but not in its canonical form, and the id check must refuse
  // it. The cast to unsigned char is needed because std::toupper is undefined for negative char
  // values.
  std::string upper = ws_;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::vector<Case> cases = {
      {"only # and spaces", ws_, "  ### ", {}, "Give the channel a name."},
      {"no workspace", "  ", "x", {}, "Choose a workspace."},
      {"a path in the workspace id",
       "../admin",
       "x",
       {},
       "(no sentence) app: workspace id \"../admin\": "},
      {"workspace id not canonical",
       upper,
       "x",
       {},
       "(no sentence) app: workspace id \"" + upper + "\": not a canonical UUID"},
      {"a member id that is no UUID",
       ws_,
       "x",
       {"bob?admin=1"},
       "(no sentence) app: user id \"bob?admin=1\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a.CreateChannel(ctx_, c.ws, c.channel_name, "", false, c.members, "");
    ASSERT_FALSE(r);
    // Only the beginning is compared, because two of the expected texts stop at ": " and the
    // detail that follows is not pinned down here.
    EXPECT_EQ(Sentence(r.error()).substr(0, c.want.size()), c.want);
  }
  EXPECT_EQ(ChannelCount(), before);
}

TEST_F(Channels, DirectMessageIsFoundAgainAndUsed) {
  auto carol = SignIn("carol");
  ASSERT_TRUE(carol);
  // A three-person direct message is never the pair's conversation.
  std::string trio = server_->SeedChannel(ws_, 3, "", {alice_->user, bob_->user, carol->user});
  Client& a = *alice_->client;
  // Carol sits in the seeded channel but was not added to the workspace ws_, and it is the
  // workspace membership that decides.
  auto refused = a.CreateDM(ctx_, ws_, carol->user);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Sentence(refused.error()), "That person is not in this workspace.");

  auto dm = a.CreateDM(ctx_, ws_, bob_->user);
  ASSERT_TRUE(dm) << dm.error();
  // The three-person channel contains both Alice and Bob, so a lookup that only asked whether both
  // are members would wrongly return it.
  EXPECT_NE(dm->ID, trio);
  EXPECT_EQ(dm->Kind, "dm");
  // A direct message is named after the other person, so the same channel is "bob" for Alice here
  // and "alice" for Bob below.
  EXPECT_EQ(dm->Name, "bob");
  const size_t count = ChannelCount();
  // Bob opens the conversation from his side. The same id and an unchanged channel count show that
  // the result does not depend on who asked first.
  auto again = bob_->client->CreateDM(ctx_, ws_, alice_->user);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->ID, dm->ID);
  EXPECT_EQ(again->Name, "alice");
  EXPECT_EQ(ChannelCount(), count);

  shell::Message sent = MustSend(*alice_, dm->ID, "just us");
  // Delivery is asynchronous, so the test waits for the sender's ClientID to turn up at Bob
  // instead of looking once.
  auto heard = bob_->heard.WaitClientID(sent.ClientID);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->ChannelID, dm->ID);
  EXPECT_EQ(heard->Body, "just us");

  struct Case {
    std::string name, ws, user, want;
  };
  // A person given as a single blank counts as missing, like the empty workspace id, and both get
  // the same sentence.
  const std::vector<Case> cases = {
      {"no person", ws_, " ", "Choose a workspace and a person."},
      {"no workspace", "", bob_->user, "Choose a workspace and a person."},
      {"oneself", ws_, alice_->user, "You cannot open a direct message with yourself."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = a.CreateDM(ctx_, c.ws, c.user);
    ASSERT_FALSE(r);
    EXPECT_EQ(Sentence(r.error()), c.want);
  }
}

TEST_F(Channels, ChannelIsBrowsedJoinedAnnouncedAndDeleted) {
  Client& a = *alice_->client;
  Client& b = *bob_->client;
  // The channels are created as gamma, alpha, beta, so a sorted list cannot be mistaken for the
  // order of creation.
  ASSERT_TRUE(a.CreateChannel(ctx_, ws_, "gamma", "", false, {}, ""));
  ASSERT_TRUE(a.CreateChannel(ctx_, ws_, "alpha", "", false, {}, ""));
  auto beta = a.CreateChannel(ctx_, ws_, "beta", "", false, {}, "");
  ASSERT_TRUE(beta);
  // Names are stored lower-cased; rename one on the server to see the case-blind order.
  server_->With([&](chatserver::State& s) {
    // In byte order "Beta" would come first, since 'B' is 66 and 'a' is 97. Only a case-blind
    // comparison gives alpha, Beta, gamma.
    s.channels[beta->ID].name = "Beta";
    return 0;
  });

  auto browsed = b.BrowseChannels(ctx_, ws_);
  ASSERT_TRUE(browsed) << browsed.error();
  std::vector<std::string> names;
  for (const auto& c : *browsed) names.push_back(c.Name);
  // Gives an iterator into names. Iterators of one vector compare by position, which is what the
  // EXPECT_LT checks use.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
  ASSERT_NE(pos("alpha"), names.end());
  EXPECT_LT(pos("alpha"), pos("Beta"));
  EXPECT_LT(pos("Beta"), pos("gamma"));

  auto joined = b.JoinChannel(ctx_, " " + beta->ID + " ");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->ID, beta->ID);
  // A join reaches the other members as a control message whose author is the person who joined.
  // Control is tested before its Kind is read, because ordinary messages have none.
  auto announced = alice_->heard.WaitFor([&](const shell::Message& m) {
    return m.ChannelID == beta->ID && m.Control && m.Control->Kind == "member_joined" &&
           m.AuthorID == bob_->user;
  });
  EXPECT_TRUE(announced);

  auto members = a.ChannelMembers(ctx_, beta->ID);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 2u);

  // Muting works on channels the account has seen, and on no other.
  auto muted = b.SetMuted(ctx_, beta->ID, true);
  ASSERT_TRUE(muted) << muted.error();
  EXPECT_TRUE(muted->Muted);
  // The id is a well-formed UUID, so the refusal is about a channel Bob's account does not know
  // and not about the id's spelling.
  auto unknown = b.SetMuted(ctx_, "aaaaaaaa-0000-4000-8000-000000000009", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Sentence(unknown.error()), "That channel is not available.");

  // A refused deletion changes nothing here; an accepted one removes the archive too.
  shell::Message kept = MustSend(*alice_, beta->ID, "still here");
  // Only the next deletion is answered with 403. The second DeleteChannel call below reaches the
  // server's normal handling.
  server_->FailNext("DELETE /v1/channels/{ch}", 1, 403, R"({"error":"forbidden"})");
  ASSERT_FALSE(a.DeleteChannel(ctx_, beta->ID));
  auto page = a.History(ctx_, beta->ID, "", 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_FALSE(page->empty());
  EXPECT_EQ(ServerMembers(beta->ID).size(), 2u);

  ASSERT_TRUE(a.DeleteChannel(ctx_, beta->ID));
  EXPECT_TRUE(ServerMembers(beta->ID).empty());
  // Reading the history of a deleted channel is no error: it gives an empty page.
  page = a.History(ctx_, beta->ID, "", 10);
  ASSERT_TRUE(page) << page.error();
  EXPECT_TRUE(page->empty());
  (void)kept;
}

// Members are ordered differently from channels: 'Z' is 90 and 'a' is 97, so "Zoe" comes before
// "adam". A case-blind order would put "adam" first and fail here.
TEST_F(Channels, MembersAreSortedByNameInByteOrder) {
  server_->With([&](chatserver::State& s) {
    for (auto& [id, u] : s.users) {
      if (id == alice_->user) u.display_name = "adam";
      if (id == bob_->user) u.display_name = "Zoe";
    }
    return 0;
  });
  auto members = alice_->client->Members(ctx_, ws_);
  ASSERT_TRUE(members) << members.error();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].Name, "Zoe");
  EXPECT_EQ((*members)[1].Name, "adam");

  auto empty = alice_->client->Members(ctx_, "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(Sentence(empty.error()), "Choose a workspace.");
}

TEST_F(Channels, CustomerIsCreatedByAnAdminAndNamesItsChannels) {
  const std::string ws = SeedPartners();
  Client& a = *alice_->client;
  auto acme = a.CreateCustomer(ctx_, " " + ws + " ", "  Acme Corp ");
  ASSERT_TRUE(acme) << acme.error();
  EXPECT_EQ(acme->Name, "Acme Corp");
  EXPECT_FALSE(acme->ID.empty());
  // The customer's name, known from its creation, is filled into its channels.
  auto shared = a.CreateChannel(ctx_, ws, "acme-shared", "", false, {}, acme->ID);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(shared->CustomerID, acme->ID);
  EXPECT_EQ(shared->Customer, "Acme Corp");
  // The customer's name must be filled in for channels that come from browsing too, not just for
  // the one returned by the creation.
  auto browsed = a.BrowseChannels(ctx_, ws);
  ASSERT_TRUE(browsed) << browsed.error();
  auto it = std::find_if(browsed->begin(), browsed->end(),
                         [&](const shell::Channel& c) { return c.ID == shared->ID; });
  ASSERT_NE(it, browsed->end());
  EXPECT_EQ(it->Customer, "Acme Corp");

  struct Case {
    std::string name;
    Client* who;
    std::string ws, customer, sentence;
    int status;
  };
  // An empty sentence means that the wording is not checked, and status 0 that the refusal did not
  // come back from the server. The path case holds a valid id after "../" and must still be
  // refused. Bob's request is well formed, so the server itself turns it down with 403.
  const std::vector<Case> cases = {
      {"no workspace", &a, " ", "x", "Choose a workspace.", 0},
      {"no name", &a, ws, "  ", "Give the organization a name.", 0},
      {"workspace id with a path", &a, "../" + ws, "x", "", 0},
      {"not an administrator", bob_->client.get(), ws, "Bob's", "", 403},
  };
  const auto customers = [&] {
    return server_->With([&](chatserver::State& s) { return s.workspaces[ws].customers.size(); });
  };
  // Counted after Acme was created, so only a customer added by one of the refused cases could
  // change the number.
  const size_t before = customers();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.who->CreateCustomer(ctx_, c.ws, c.customer);
    ASSERT_FALSE(r);
    if (!c.sentence.empty()) {
      EXPECT_EQ(Sentence(r.error()), c.sentence);
    }
    EXPECT_EQ(Status(r.error()), c.status) << r.error();
  }
  EXPECT_EQ(customers(), before);
}

TEST_F(Channels, InvitationIsAcceptedOnce) {
  const std::string ws = SeedPartners();
  auto carol = SignIn("carol");
  ASSERT_TRUE(carol);
  auto invite = alice_->client->API()->InviteToWorkspace(ctx_, ws, "carol@example.com", 3, 1);
  ASSERT_TRUE(invite) << invite.error();

  // Pasted text often carries blanks and a line end, so the token must be trimmed before it is
  // sent.
  auto joined = carol->client->AcceptInvite(ctx_, "  " + invite->Token + "\n");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->ID, ws);
  EXPECT_EQ(joined->Name, "Partners");
  // An invitation brings Carol in as an ordinary member, with no customer attached. Compare the
  // join link test below, where Outsider is true.
  EXPECT_FALSE(joined->Outsider);
  EXPECT_FALSE(joined->Admin);
  auto members = alice_->client->Members(ctx_, ws);
  ASSERT_TRUE(members) << members.error();
  // Alice, Bob and now Carol.
  EXPECT_EQ(members->size(), 3u);

  struct Case {
    std::string name, token, sentence;
    int status;
  };
  // A spent token and one that never existed both give 404. The blank one is refused in the app,
  // so its status is 0.
  const std::vector<Case> cases = {
      {"blank", " \t ", "Paste an invite link or token.", 0},
      {"already accepted", invite->Token, "", 404},
      {"unknown", "not-a-token", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = carol->client->AcceptInvite(ctx_, c.token);
    ASSERT_FALSE(r);
    if (!c.sentence.empty()) {
      EXPECT_EQ(Sentence(r.error()), c.sentence);
    }
    EXPECT_EQ(Status(r.error()), c.status) << r.error();
  }
}

// Alice makes a join link for her customer; Carol previews it, joins the workspace as the
// customer's guest, joins the customer's channel and talks in it.
TEST_F(Channels, GuestJoinsByLinkAndTalksInTheCustomersChannel) {
  const std::string ws = SeedPartners();
  Client& a = *alice_->client;
  auto acme = a.CreateCustomer(ctx_, ws, "Acme");
  ASSERT_TRUE(acme) << acme.error();
  auto channel = a.CreateChannel(ctx_, ws, "with-acme", "", false, {}, acme->ID);
  ASSERT_TRUE(channel) << channel.error();
  // The 0 after the label sets no limit on uses, since Carol can still join with this link. The
  // test of bad links passes 1 there for a link that works once.
  auto link = a.API()->CreateJoinLink(ctx_, ws, acme->ID, "partners", 0, 30);
  ASSERT_TRUE(link) << link.error();
  // The trailing slash, the query and the fragment must all be removed to find the token, in the
  // preview as well as in the join.
  const std::string address = "https://chat.example/join/" + link->Token + "/?ref=mail#top";

  auto carol = SignIn("carol");
  ASSERT_TRUE(carol);
  Client& c = *carol->client;
  // Carol is not in the workspace yet, and the preview must work all the same. It names the
  // workspace first and then the customer she would join for.
  auto preview = c.PreviewJoinLink(ctx_, "  " + address + "  ");
  ASSERT_TRUE(preview) << preview.error();
  EXPECT_EQ(*preview, "Partners, as Acme");

  auto joined = c.JoinByLink(ctx_, address);
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->ID, ws);
  EXPECT_EQ(joined->Name, "Partners");
  EXPECT_TRUE(joined->Outsider);
  EXPECT_EQ(joined->Customer, "Acme");
  EXPECT_FALSE(joined->Admin);

  // The link only let Carol into the workspace. The customer's channel has to be joined separately
  // before she can talk in it.
  auto in = c.JoinChannel(ctx_, channel->ID);
  ASSERT_TRUE(in) << in.error();
  EXPECT_EQ(in->ID, channel->ID);
  // Waiting for the announcement first makes sure that Alice's client has heard of Carol's join
  // before Carol's message is sent.
  ASSERT_TRUE(alice_->heard.WaitFor([&](const shell::Message& m) {
    return m.ChannelID == channel->ID && m.Control && m.Control->Kind == "member_joined" &&
           m.AuthorID == carol->user;
  }));
  shell::Message hello = MustSend(*carol, channel->ID, "hello from Acme");
  auto heard = alice_->heard.WaitClientID(hello.ClientID);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->ChannelID, channel->ID);
  EXPECT_EQ(heard->AuthorID, carol->user);
  EXPECT_EQ(heard->Body, "hello from Acme");
}

TEST_F(Channels, BadJoinLinksAreRefusedAndJoinNothing) {
  const std::string ws = SeedPartners();
  auto acme = alice_->client->CreateCustomer(ctx_, ws, "Acme");
  ASSERT_TRUE(acme) << acme.error();
  chatapi::Client& api = *alice_->client->API();
  // The three links differ in what spoils them: the first allows one use, the second has its
  // expiry moved below, and the third is revoked at once.
  auto once = api.CreateJoinLink(ctx_, ws, acme->ID, "once", 1, 0);
  auto expired = api.CreateJoinLink(ctx_, ws, acme->ID, "old", 0, 1);
  auto revoked = api.CreateJoinLink(ctx_, ws, acme->ID, "gone", 0, 0);
  ASSERT_TRUE(once && expired && revoked);
  ASSERT_TRUE(api.RevokeJoinLink(ctx_, ws, revoked->ID));
  server_->With([&](chatserver::State& s) {
    // An expiry of 1 millisecond lies long in the past, so the link is expired without any
    // waiting.
    s.workspaces[ws].join_links[expired->ID].expires_ms = 1;
    return 0;
  });
  auto dave = SignIn("dave");
  ASSERT_TRUE(dave);
  ASSERT_TRUE(dave->client->JoinByLink(ctx_, once->Token));  // uses it up

  auto carol = SignIn("carol");
  ASSERT_TRUE(carol);
  Client& c = *carol->client;
  struct Case {
    std::string name, link, sentence;
    int status;
  };
  // Unknown and revoked links give 404, while expired and used-up ones give 410. In "/?token=x"
  // the query is dropped first, which leaves "/" and no token, so the app refuses it without
  // asking the server.
  const std::vector<Case> cases = {
      {"blank", "  ", "Paste a join link.", 0},
      {"no token in the link", "/?token=x", "Paste a join link.", 0},
      {"unknown token", "https://chat.example/join/nope", "", 404},
      {"revoked", revoked->Token, "", 404},
      {"expired", "https://chat.example/join/" + expired->Token, "", 410},
      {"used up", once->Token, "", 410},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c.JoinByLink(ctx_, k.link);
    ASSERT_FALSE(r);
    if (!k.sentence.empty()) {
      EXPECT_EQ(Sentence(r.error()), k.sentence);
    }
    EXPECT_EQ(Status(r.error()), k.status) << r.error();
    // The preview refuses the same links, except one that is merely used up.
    auto p = c.PreviewJoinLink(ctx_, k.link);
    // The preview still succeeds for a link whose uses are gone, so this case skips the refusal
    // checks that follow.
    if (k.name == "used up") {
      ASSERT_TRUE(p) << p.error();
      EXPECT_EQ(*p, "Partners, as Acme");
      continue;
    }
    ASSERT_FALSE(p);
    if (!k.sentence.empty()) {
      EXPECT_EQ(Sentence(p.error()), k.sentence);
    }
    EXPECT_EQ(Status(p.error()), k.status) << p.error();
  }
  // Checked on the server after all the cases, since a refusal shown to Carol would not by itself
  // prove that she was kept out.
  const bool carol_in = server_->With(
      [&](chatserver::State& s) { return s.workspaces[ws].members.count(carol->user) > 0; });
  EXPECT_FALSE(carol_in);
}

}  // namespace
}  // namespace vostrel::app
