// The attach flow as the page drives it through the loopback bridge: a channel is created, a
// file is picked (the scripted dialog, told what to answer through the bridge's test hook),
// sent with a message, and read back with History and Attachment. The chat core and its source
// are in-memory stand-ins that keep what is sent.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fstream>
#include <map>
#include <mutex>

#include "base/encoding.h"
#include "base/json.h"
#include "base/testing/temp_dir.h"
#include "desktop/chatservice.h"
#include "desktop/files.h"
#include "desktop/internal/shell/helpers.h"
#include "desktop/internal/shell/json.h"
#include "desktop/internal/webshell/bridge.h"
#include "desktop/internal/webshell/placeholder_files.h"
#include "desktop/internal/webshell/runtime.h"

namespace vostrel::desktop {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// Creates channels; every other call fails as a core without that call would.
class ChannelCore : public Core {
 public:
  // "ready" is the same stage that PreviewState reports, but nothing in this test asks for it.
  Json State() override { return Json{{"stage", "ready"}}; }
  // An empty id makes ZavEnabled answer false and AdminURL answer an empty string.
  std::string ZavClientID() override { return ""; }
  Result<Json> Call(const Context&, std::string_view method, const Json& args) override {
    if (method != "CreateChannel") return Error("core: not in this test");
    // The arguments arrive as the positional array that BindCore builds, so indexes follow the
    // CreateChannel binding: 0 workspace, 1 name, 3 the private flag. ["w-1", "launch", "", false,
    // ["u-2"], ""] gives id "c-launch" and kind "public".
    return Json{{"id", "c-" + args[1].get<std::string>()},
                {"workspaceId", args[0]},
                {"name", args[1]},
                {"kind", args[3].get<bool>() ? "private" : "public"}};
  }
  Result<> Close() override { return {}; }
};

// Keeps the messages sent and their files.
class MemorySource : public shell::Source {
 public:
  Result<shell::File> Attachment(const Context&, std::string_view message,
                                 std::string_view id) override {
    std::lock_guard l(mu_);
    // The key joins both ids, for example "m-1/att-1", and must be built exactly as Send builds
    // it.
    auto it = files_.find(std::string(message) + "/" + std::string(id));
    if (it == files_.end()) return Error("source: no such attachment");
    return it->second;
  }
  Result<> DeleteMessage(const Context&, std::string_view, std::string_view) override { return {}; }
  Result<shell::Message> ForwardMessage(const Context&, std::string_view, std::string_view,
                                        std::string_view) override {
    return Error("source: not in this test");
  }
  Result<std::vector<shell::Message>> History(const Context&, std::string_view ch, std::string_view,
                                              int64_t) override {
    std::lock_guard l(mu_);
    std::vector<shell::Message> out;
    // Messages come back in the order they were sent. The paging arguments are ignored, so a limit
    // of 50 has no effect here.
    for (const auto& m : messages_) {
      if (m.ChannelID == ch) out.push_back(m);
    }
    return out;
  }
  Result<> LogCall(const Context&, std::string_view, const shell::CallRecord&) override {
    return {};
  }
  Result<> React(const Context&, std::string_view, std::string_view, std::string_view,
                 bool) override {
    return {};
  }
  Result<std::string> Screen(const Context&, std::string_view, std::string_view) override {
    return Error("source: not in this test");
  }
  Result<shell::Message> Send(const Context&, std::string_view ch, std::string_view text,
                              const std::vector<shell::OutgoingFile>& files,
                              const shell::SendOptions&) override {
    std::lock_guard l(mu_);
    shell::Message m;
    // The number is taken before the message is stored, so the first one is "m-1". Ids stay unique
    // because messages are only added, never removed.
    m.ID = "m-" + std::to_string(messages_.size() + 1);
    m.ChannelID = ch;
    m.AuthorID = "u-me";
    m.Body = text;
    m.SentAt = "2026-12-16T10:00:00Z";
    m.ClientID = "cm-" + std::to_string(messages_.size() + 1);
    for (size_t i = 0; i < files.size(); ++i) {
      const auto& f = files[i];
      shell::Attachment a;
      // Attachment ids start again at 1 in each message, so "att-1" alone does not identify a file
      // and files_ needs the message id in its key.
      a.ID = "att-" + std::to_string(i + 1);
      a.Kind = shell::KindFor(f.Mime);
      a.Name = f.Name;
      a.Mime = f.Mime;
      // The size counts the decoded bytes, not the base64 text the page sent.
      a.Size = static_cast<int64_t>(f.Data.size());
      m.Attachments.push_back(a);
      // The attachment record holds only the description of the file; its bytes go here, where
      // Attachment finds them later.
      files_[m.ID + "/" + a.ID] = shell::File{.Name = f.Name, .Mime = f.Mime, .Data = f.Data};
    }
    messages_.push_back(m);
    return m;
  }
  Result<shell::Channel> SetMuted(const Context&, std::string_view, bool) override {
    return Error("source: not in this test");
  }
  Result<shell::Snapshot> Snapshot(const Context&) override { return shell::Snapshot{}; }
  shell::CancelFunc Subscribe(std::function<void(const shell::Message&)>) override {
    // The handler is dropped, so Send emits no event in this test. A callable is still returned,
    // which a caller may run without checking it.
    return [] {};
  }
  shell::CancelFunc SubscribeHuddles(std::function<void(const shell::HuddleUpdate&)>) override {
    return [] {};
  }
  shell::CancelFunc SubscribePresence(std::function<void(const shell::PresenceUpdate&)>) override {
    return [] {};
  }

 private:
  std::mutex mu_;
  std::vector<shell::Message> messages_;      // guarded by mu_
  std::map<std::string, shell::File> files_;  // guarded by mu_
};

// Joins the real service, dispatcher and bridge to the in-memory core and source, so each test
// call travels over HTTP to a bound handler and back. SetUp binds the handlers before it starts
// the bridge, which then serves calls through the same dispatcher.
class BridgeFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ChatService::New(
        {.dispatcher = dispatcher_.get(), .src = &src_, .app = &core_, .files = &dialog_});
    ASSERT_TRUE(s) << s.error();
    service_ = std::move(*s);
    // The hook gets the same dialog object as the service, so a pick set through the page's side
    // is the one PickFiles uses next.
    ASSERT_TRUE(BindPickHook(*dispatcher_, dialog_));
    auto b = webshell::Bridge::Start({.dispatcher = dispatcher_.get(), .assets = &assets_});
    ASSERT_TRUE(b) << b.error();
    bridge_ = std::move(*b);
  }
  void TearDown() override {
    // A failed ASSERT in SetUp still leads to TearDown, so the bridge may not exist yet. It is
    // closed first because it works on the dispatcher.
    if (bridge_) bridge_->Close();
    dispatcher_->Close();
  }

  // One call as the page's runtime makes it; answers the envelope's result or its error text.
  Result<Json> Call(const std::string& name, Json args) {
    // Each call has its own connection and blocks until the answer is read, so calls run strictly
    // one after another.
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), bridge_->Port()));
    http::request<http::string_body> req{http::verb::post, std::string(webshell::kCallPath), 11};
    // Port, token and origin are read from the running bridge, as Start was given none of them.
    req.set(http::field::host, "127.0.0.1:" + std::to_string(bridge_->Port()));
    req.set("X-Vostrel-Token", bridge_->Token());
    req.set(http::field::origin, bridge_->Origin());
    req.set(http::field::content_type, "application/json");
    req.body() = Json{{"name", name}, {"args", std::move(args)}}.dump();
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    // Anything but 200 becomes an error before the body is parsed; an error from the handler is
    // instead looked for inside the envelope below.
    if (res.result_int() != 200) return Error("http " + std::to_string(res.result_int()));
    auto envelope = json::Parse(res.body());
    if (!envelope) return envelope.error();
    if (envelope->contains("error")) return Error((*envelope)["error"].get<std::string>());
    return (*envelope)["result"];
  }

  testkit::TempDir dir_{"bridge-flow"};
  ChannelCore core_;
  MemorySource src_;
  webshell::ScriptedFileDialog dialog_;
  webshell::Assets assets_{webshell::PlaceholderFiles()};
  // Created with the fixture, before SetUp needs it. Members are destroyed in reverse order, so
  // the bridge and the service go before the dispatcher and the fakes they point to.
  std::unique_ptr<webshell::Dispatcher> dispatcher_ = webshell::Dispatcher::New();
  std::unique_ptr<ChatService> service_;
  std::unique_ptr<webshell::Bridge> bridge_;
};

TEST_F(BridgeFlow, APickedFileIsSentAndReadBack) {
  // The length is given because the text holds zero bytes; without it the string would end at the
  // first one, after 8 bytes.
  const std::string content("\x89PNG\r\n\x1A\n\0\0\0\rIHDR plan", 22);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the picker opens it.
  std::ofstream(dir_.Path("plan"), std::ios::binary) << content;
  const std::string data = Base64Encode(AsBytes(content));

  auto channel = Call("ChatService.CreateChannel", {"w-1", "launch", "", false, {"u-2"}, ""});
  ASSERT_TRUE(channel) << channel.error();
  const std::string channel_id = (*channel)["id"];
  EXPECT_EQ(channel_id, "c-launch");

  // The outer list is the call's arguments; the inner array is its only argument and holds the
  // path.
  ASSERT_TRUE(Call("Testing.SetNextPick", {Json::array({dir_.Path("plan")})}));
  auto picked = Call("ChatService.PickFiles", Json::array());
  ASSERT_TRUE(picked) << picked.error();
  // The name has no extension, so "image/png" cannot come from a suffix.
  EXPECT_EQ(*picked, Json::array({{{"name", "plan"}, {"mime", "image/png"}, {"data", data}}}));

  // The picker's answer goes back unchanged as the files argument, which checks that Send reads
  // the same shape that PickFiles writes.
  auto sent = Call("ChatService.Send", {channel_id, "the plan", *picked, Json::object()});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ((*sent)["body"], "the plan");

  auto history = Call("ChatService.History", {channel_id, "", 50});
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  const Json& message = (*history)[0];
  EXPECT_EQ(message["pending"], false);
  ASSERT_EQ(message["attachments"].size(), 1u);
  const Json& attachment = message["attachments"][0];
  EXPECT_EQ(attachment["name"], "plan");
  EXPECT_EQ(attachment["kind"], "image");
  EXPECT_EQ(attachment["mime"], "image/png");
  // 22 raw bytes, while the base64 text that carried them is 32 characters long.
  EXPECT_EQ(attachment["size"], content.size());

  // The ids come from the history answer, "m-1" and "att-1" here, as the page would have them.
  auto file = Call("ChatService.Attachment", {message["id"], attachment["id"]});
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, (Json{{"name", "plan"}, {"mime", "image/png"}, {"data", data}}));

  // A cancelled dialog answers an empty list through the bridge too, and the hook's pick was
  // used once only.
  auto none = Call("ChatService.PickFiles", Json::array());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());
  // The picker's own sentence reaches the page as it is.
  ASSERT_TRUE(Call("Testing.SetNextPick", {Json::array({dir_.Path("missing.pdf")})}));
  auto missing = Call("ChatService.PickFiles", Json::array());
  ASSERT_FALSE(missing);
  // The text carries the bare file name, without the temporary directory, and no added prefix.
  EXPECT_EQ(missing.error().Text(), "missing.pdf: No such file or directory");
}

}  // namespace
}  // namespace vostrel::desktop
