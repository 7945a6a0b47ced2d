/*
 * Decides which hub messages get an answer, runs the agent for them and posts the replies. Observe
 * queues an arrival, the Run thread filters it in consider, and enqueue puts the turn on its
 * conversation's queue, where a single drain task answers turns in order once it holds one of the
 * shared slots. A conversation keeps one agent session across turns; its token leads the agent's
 * MCP requests back to that conversation's tool server. After an idle period the session is closed
 * but its ID is kept, so the next turn can resume it. Close ends all this in a fixed order,
 * joining the threads and tasks before the sessions are dropped.
 */
#include "bridge/internal/respond/responder.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "bridge/internal/mcpserver/mcpserver.h"
#include "bridge/internal/respond/approvals.h"
#include "bridge/internal/respond/progress.h"
#include "mcp/handler.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {

using text::TrimSpace;

namespace {

// ICU takes a 32-bit length, so the text must be shorter than 2 GiB.
icu::UnicodeString Unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Stands in when the options carry no logger, so the rest of the code can log without checking for
// one.
struct Discard : log::Sink {
  void Write(const log::Record&) override {}
};

log::Logger Discarding() { return log::Logger(std::make_shared<Discard>()); }

class HubView : public Hub, public Controls {
 public:
  explicit HubView(hub::Hub* h) : h_(h) {}
  Result<hub::Channel> Channel(const Context& ctx, const std::string& channel_id) override {
    auto c = h_->Channel(ctx, channel_id);
    if (!c) return c.error();
    // Returns a copy of the channel, so callers hold no reference into the hub.
    return **c;
  }
  std::optional<hub::Person> Person(const Context& ctx, const std::string& user_id) override {
    return h_->Person(ctx, user_id);
  }
  Result<> Post(const Context& ctx, const std::string& channel_id,
                const std::string& text) override {
    return h_->Post(ctx, channel_id, text);
  }
  Result<> Progress(const Context& ctx, const std::string& channel_id, const std::string& target,
                    const std::string& status, bool finished) override {
    return h_->Progress(ctx, channel_id, target, status, finished);
  }
  std::pair<std::string, std::string> Self() const override { return h_->Self(); }
  Result<> Control(const Context& ctx, std::string_view channel_id,
                   const payload::Control& control) override {
    return h_->Control(ctx, channel_id, control);
  }

 private:
  // Not owned: the hub must outlive every view made from it.
  hub::Hub* h_;
};

}  // namespace

std::unique_ptr<Hub> HubOf(hub::Hub* h) { return std::make_unique<HubView>(h); }

bool containsFold(const std::vector<std::string>& list, std::string_view value) {
  const icu::UnicodeString want = Unicode(TrimSpace(value));
  for (const auto& entry : list) {
    if (Unicode(TrimSpace(entry)).caseCompare(want, U_FOLD_CASE_DEFAULT) == 0) return true;
  }
  return false;
}

// A non-empty from list replaces the owners instead of adding to them: with owners {o} and from
// {a}, only a may ask. A blank address is refused first, so a blank list entry can never match an
// author without e-mail.
bool mayAsk(const std::vector<std::string>& owners, const std::vector<std::string>& from,
            std::string_view email) {
  if (TrimSpace(email).empty()) return false;
  return containsFold(from.empty() ? owners : from, email);
}

std::vector<std::string> mentions(std::string_view email, std::string_view name) {
  std::vector<std::string> raw;
  if (const size_t at = email.find('@'); at != std::string_view::npos) {
    raw.emplace_back(email.substr(0, at));
  }
  if (!name.empty()) {
    raw.emplace_back(name);
    std::string packed;
    for (char ch : name) {
      if (ch != ' ' && ch != '\t') packed += ch;
    }
    raw.push_back(packed);
  }
  std::vector<std::string> out;
  for (const auto& r : raw) {
    std::string m = asciiLower(TrimSpace(r));
    if (!m.empty()) out.push_back("@" + m);
  }
  return out;
}

// Recognises a short notice by the word "limit" together with one of the cue words: "You have hit
// your limit." comes back as "You have hit your limit", without the final full stop. The cap of
// 300 bytes keeps a long answer that merely discusses limits from matching.
std::optional<std::string> usageLimit(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (t.empty() || t.size() > 300) return std::nullopt;
  const std::string lower = asciiLower(t);
  if (lower.find("limit") == std::string::npos) return std::nullopt;
  bool cue = false;
  for (const char* word : {"hit", "reached", "resets", "rate"}) {
    if (lower.find(word) != std::string::npos) cue = true;
  }
  if (!cue) return std::nullopt;
  std::string out(t);
  if (out.back() == '.') out.pop_back();
  return out;
}

// What idle timers reach the responder through; cleared by Close.
struct Responder::Gate {
  // Held by a timer callback for as long as it uses r, and by Close while it clears r; a callback
  // that runs later finds null and does nothing.
  std::mutex mu;
  Responder* r = nullptr;  // guarded by mu
};

std::unique_ptr<Responder> Responder::New(Options opts) {
  return std::unique_ptr<Responder>(new Responder(std::move(opts)));
}

Responder::Responder(Options opts)
    : opts_(std::move(opts)),
      log_((opts_.Log ? *opts_.Log : Discarding()).Component("respond")),
      clock_(opts_.clock ? *opts_.clock : RealClock()),
      random_(opts_.random ? *opts_.random : SystemRandom()),
      approvals_(std::make_unique<approvals>(opts_.Owners, random_)),
      gate_(std::make_shared<Gate>()) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background(&clock_));
  gate_->r = this;
  if (opts_.Owners.empty() && opts_.From.empty()) {
    log_.Warn("nobody will be answered: neither owners nor BRIDGE_RESPOND_FROM are set");
  }
  mcp::HandlerConfig hc;
  hc.server_for = [this](const std::string& token) { return serverFor(token); };
  // The sum covers the longest gap to expect between tool calls: a full turn without one, then the
  // idle wait. With 5 and 10 minutes, an MCP session may rest for 15.
  hc.idle_timeout = opts_.IdleTimeout + opts_.TurnTimeout;
  hc.clock = &clock_;
  handler_ = std::make_unique<mcp::StreamableHandler>(std::move(hc));
  mcp_ = mcpserver::Guard([this](const std::string& token) { return validToken(token); },
                          handler_->AsHandler());
  // The threads start last, when the context, the gate and the handlers are all set.
  run_ = std::thread([this] { Run(); });
  if (opts_.Mail) mail_ = std::thread([this] { mailLoop(); });
  if (commentsOn()) comments_ = std::thread([this] { commentLoop(); });
}

Responder::~Responder() { Close(); }

httpserver::Handler Responder::Handler() const { return mcp_; }

void Responder::Observe(const hub::Arrival& a) {
  if (ctx_.Done()) return;
  // Does not wait for room: when the queue is full the message is dropped with a warning. The
  // arrival number is used up even then, so numbers may have gaps. The second Done check keeps a
  // push that failed because of Close from being logged as a full queue.
  if (!inbox_.TryPush({a, ++arrivals_})) {
    if (ctx_.Done()) return;
    log_.Warn("too many messages waiting; not answering one", {{"channel_id", a.ChannelID}});
  }
}

// One thread does all the filtering, so messages reach their conversation's queue in the order
// they left the inbox.
void Responder::Run() {
  for (;;) {
    auto a = inbox_.Pop(ctx_);
    if (!a || ctx_.Done()) return;  // what is still waiting at Close is not looked at
    if (auto t = consider(a->first, a->second)) enqueue(a->first.ChannelID, std::move(*t));
  }
}

std::optional<turn> Responder::consider(const hub::Arrival& a) { return consider(a, ++arrivals_); }

std::optional<turn> Responder::consider(const hub::Arrival& a, uint64_t arrival) {
  const Context ctx = Context::Background(&clock_);
  const auto [self_id, self_email] = opts_.Hub->Self();
  // The co-worker sees its own posts too; without this check a reply could start another turn.
  if (a.AuthorID == self_id) return std::nullopt;
  const std::string text(TrimSpace(a.Text));
  if (text.empty() && !a.HasFiles) return std::nullopt;
  const auto author = opts_.Hub->Person(ctx, a.AuthorID);
  // Answers to approval requests are taken before anything else looks at the message.
  if (approvals_->answer(a.ChannelID, author.has_value(), text, author ? *author : hub::Person{},
                         arrival)) {
    return std::nullopt;
  }
  if (!author) {
    log_.Debug("not answering an unknown author", {{"channel_id", a.ChannelID}});
    return std::nullopt;
  }
  // Other agents get no answer, which keeps two of them from replying to each other without end.
  if (author->Agent) return std::nullopt;
  if (!mayAsk(opts_.Owners, opts_.From, author->Email)) {
    log_.Debug("not answering: sender not in BRIDGE_RESPOND_FROM", {{"from", author->Email}});
    return std::nullopt;
  }
  auto channel = opts_.Hub->Channel(ctx, a.ChannelID);
  if (!channel) {
    log_.Warn("could not resolve channel",
              {{"channel_id", a.ChannelID}, {"error", channel.error().Text()}});
    return std::nullopt;
  }
  // A direct message needs no mention. Elsewhere one of the handles must occur in the text, which
  // is lowered by the same function as the handles, so "@ADA Bot" matches "@ada bot".
  bool addressed = channel->Kind == "dm";
  if (!addressed) {
    const auto me = opts_.Hub->Person(ctx, self_id);
    const std::string lower = asciiLower(text);
    for (const auto& m : mentions(self_email, me ? me->Name : "")) {
      if (lower.find(m) != std::string::npos) addressed = true;
    }
  }
  if (!addressed) return std::nullopt;
  return turn{.author = *author, .text = text, .files = a.HasFiles, .clientMsgID = a.ClientMsgID};
}

// Finds or creates the conversation without queueing anything. A new one keeps the default kind,
// and a later enqueue does not change it, since enqueue sets the kind only on conversations it
// creates.
std::shared_ptr<Responder::conversation> Responder::conversationFor(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& c = channels_[key];
  if (!c) {
    c = std::make_shared<conversation>();
    c->channelID = key;
  }
  return c;
}

void Responder::enqueue(const std::string& key, turn t) {
  std::shared_ptr<conversation> c;
  {
    std::lock_guard lock(mu_);
    // Checked under the lock that Close holds while it lists the conversations, so enqueue cannot
    // add one that Close would miss.
    if (closed_) return;
    auto& slot = channels_[key];
    if (!slot) {
      slot = std::make_shared<conversation>();
      slot->channelID = key;
      slot->kind = t.kind;
    }
    c = slot;
  }
  bool ran;
  {
    std::lock_guard lock(c->mu);
    c->queue.push_back(std::move(t));
    if (c->idle) {
      c->idle->Stop();
      c->idle.reset();
    }
    // The push and the running flag change under one lock, and drain clears the flag under the
    // same lock when it finds the queue empty. So either the current drain sees this turn or a new
    // one is started, and a conversation never has two.
    ran = c->running;
    c->running = true;
  }
  if (!ran && !Go([this, c] { drain(c); })) {
    std::lock_guard lock(c->mu);
    c->running = false;
  }
}

// Runs fn on a thread of its own and keeps the thread for joining. Returns false once Close has
// shut the list, and fn is then not run.
bool Responder::Go(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  if (tasks_closed_) return false;
  // Join the tasks that have ended so the list stays short.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  // Shared because the list entry may move or go away while the thread still has to set the flag.
  // It is set after fn returns, so joining a finished task takes next to no time.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  return true;
}

Result<> Responder::AcquireSlot() {
  // Taking and releasing slot_mu_ before the wake-up matters: otherwise the cancel could fall
  // between a waiter's check and its sleep, and the waiter would miss it.
  auto hook = ctx_.OnCancel([this] {
    { std::lock_guard lock(slot_mu_); }
    slot_cv_.notify_all();
  });
  std::unique_lock lock(slot_mu_);
  slot_cv_.wait(lock, [&] { return slots_free_ > 0 || ctx_.Done(); });
  // Cancellation wins even when a slot is free, so no new turn starts during Close.
  if (ctx_.Done()) return ctx_.Err();
  --slots_free_;
  return Ok();
}

void Responder::ReleaseSlot() {
  {
    std::lock_guard lock(slot_mu_);
    ++slots_free_;
  }
  slot_cv_.notify_one();
}

// Answers batches until the queue is empty or the responder closes. The slot is taken per batch
// and given back after it, so a busy conversation does not hold one between its turns.
void Responder::drain(const std::shared_ptr<conversation>& c) {
  for (;;) {
    std::vector<turn> batch;
    {
      std::lock_guard lock(c->mu);
      if (c->queue.empty() || ctx_.Done()) {
        c->running = false;
        if (!ctx_.Done()) armIdle(c);
        return;
      }
      // A turn answers one person: mail and comments one item at a time, chat messages up to
      // the first by somebody else.
      batch.push_back(std::move(c->queue.front()));
      c->queue.pop_front();
      // With messages from A, A, B, A the batches are {A, A}, {B} and {A}. Order is kept, and the
      // requester set for a turn is right for all of its messages.
      if (c->kind == Kind::kChat) {
        while (!c->queue.empty() && c->queue.front().author.UserID == batch[0].author.UserID) {
          batch.push_back(std::move(c->queue.front()));
          c->queue.pop_front();
        }
      }
    }
    if (!AcquireSlot()) continue;  // closing: the loop ends above
    answer(c, batch);
    ReleaseSlot();
  }
}

// Call with c->mu held, as it sets c->idle. The callback holds the conversation weakly, because
// the conversation owns the timer and a strong pointer would keep both alive.
void Responder::armIdle(const std::shared_ptr<conversation>& c) {
  std::weak_ptr<conversation> weak = c;
  c->idle = clock_.AfterFunc(opts_.IdleTimeout, [gate = gate_, weak] {
    std::lock_guard lock(gate->mu);
    Responder* r = gate->r;
    auto conv = weak.lock();
    if (!r || !conv) return;
    // Retiring closes a session, which may take time, so it runs as a task and not in the timer
    // callback under the gate's lock.
    r->Go([r, conv] { r->retire(conv); });
  });
}

// Mail and comment batches hold exactly one turn, so the front item is the whole batch there.
void Responder::answer(const std::shared_ptr<conversation>& c, const std::vector<turn>& batch) {
  if (c->kind == Kind::kChat) {
    answerChat(c, batch);
  } else if (batch.front().mail) {
    answerMail(c, *batch.front().mail);
  } else if (batch.front().comment) {
    answerComment(c, *batch.front().comment);
  } else {
    answerOther(c, batch);
  }
}

void Responder::answerChat(const std::shared_ptr<conversation>& c, const std::vector<turn>& batch) {
  const log::Logger log = log_.With({{"channel_id", c->channelID}});
  // The limit covers the channel lookup and the session start as well as the prompt itself.
  auto [tctx, cancel] = WithTimeout(ctx_, opts_.TurnTimeout);
  auto channel = opts_.Hub->Channel(tctx, c->channelID);
  if (!channel) {
    log.Warn("could not resolve channel", {{"error", channel.error().Text()}});
    cancel();
    return;
  }
  auto sess = session(tctx, c);
  if (!sess) {
    if (ctx_.Done()) return cancel();
    log.Error("could not start the agent", {{"error", sess.error().Text()}});
    post(ctx_, c->channelID, std::string(kStartFailed));
    return cancel();
  }
  const turn& last = batch.back();
  // A write-up anywhere in the batch decides the standing, even when every author is an owner;
  // otherwise all authors must be owners for kOwner. It is set before Prompt because tools called
  // during the turn read the requester.
  bool owners_only = true;
  bool write_up = false;
  for (const auto& t : batch) {
    owners_only = owners_only && containsFold(opts_.Owners, t.author.Email);
    write_up = write_up || t.writeUp;
  }
  setAnswering(c, last.author.UserID, last.author.Email,
               write_up      ? Standing::kWriteUp
               : owners_only ? Standing::kOwner
                             : Standing::kOther);
  const TimePoint started = clock_.Now();
  std::unique_ptr<reporter> rep;
  // Progress is shown against the newest message of the batch, so without that message's ID there
  // is nothing to attach it to.
  if (opts_.Progress && !last.clientMsgID.empty()) {
    rep = startReporter(
        [this, id = c->channelID, target = last.clientMsgID](
            const Context& ctx, const std::string& text, bool finished) {
          return opts_.Hub->Progress(ctx, id, target, text, finished);
        },
        log, &clock_);
  }
  std::vector<turn> ordinary;
  std::string raws;
  for (const auto& t : batch) {
    if (t.raw.empty()) {
      ordinary.push_back(t);
    } else {
      raws += "\n\n" + t.raw;
    }
  }
  std::string prompt = ordinary.empty() ? "" : turnText(*channel, ordinary);
  prompt += raws;
  // Each ready-made text was added with "\n\n" in front. When there is no ordinary text before
  // them, that first separator goes: "\n\nA\n\nB" becomes "A\n\nB".
  if (ordinary.empty() && !prompt.empty()) prompt.erase(0, 2);
  StepFunc step;
  // The raw pointer stays valid because rep lives until the function returns, well after Prompt is
  // done.
  if (rep) step = [r = rep.get()](const std::string& s) { r->step(s); };
  auto reply = (*sess)->Prompt(tctx, prompt, step);
  if (rep) rep->finish();
  // Must be read before cancel(), which would make tctx look done in every case. Excluding ctx_
  // tells a turn that ran out of time from one ended by Close.
  const bool timed_out = tctx.Done() && !ctx_.Done();
  cancel();
  if (!reply) {
    log.Error("the agent did not answer", {{"error", reply.error().Text()}});
    // The session is not trusted after a failed prompt; its ID is kept, so the next turn starts a
    // new process of it through Resume.
    dropSession(c);
    if (ctx_.Done()) return;
    // Posts with ctx_, since tctx is already cancelled here.
    post(ctx_, c->channelID,
         timed_out ? Sprintf(kOutOfTime, GoDuration(opts_.TurnTimeout)) : std::string(kUnfinished));
    return;
  }
  for (const auto& tool : reply->Denied) log.Info("the agent was refused a tool", {{"tool", tool}});
  // Here the agent did reply, only with an error, so the session is kept for the next turn.
  if (reply->Failed) {
    log.Warn("the agent reported an error",
             {{"detail", reply->Detail}, {"text", cutForLog(reply->Text)}});
    if (auto limit = usageLimit(reply->Text)) {
      post(ctx_, c->channelID, Sprintf(kUsageLimit, *limit));
    } else {
      post(ctx_, c->channelID, std::string(kAgentError));
    }
    return;
  }
  const auto took = std::chrono::round<std::chrono::milliseconds>(clock_.Now() - started);
  log.Info("answered",
           {{"took", Duration(took)}, {"chars", static_cast<int64_t>(reply->Text.size())}});
  if (!reply->Text.empty()) post(ctx_, c->channelID, reply->Text);
}

// A mail or comment turn that carries a ready-made text rather than a letter or a comment: it
// runs on the conversation's session and its outcome is logged.
void Responder::answerOther(const std::shared_ptr<conversation>& c,
                            const std::vector<turn>& batch) {
  const log::Logger log = log_.With({{"channel_id", c->channelID}});
  auto [tctx, cancel] = WithTimeout(ctx_, opts_.TurnTimeout);
  auto sess = session(tctx, c);
  if (!sess) {
    if (!ctx_.Done()) log.Error("could not start the agent", {{"error", sess.error().Text()}});
    return cancel();
  }
  // The standing is kOther whoever the author is, owners included.
  setAnswering(c, batch.back().author.UserID, batch.back().author.Email, Standing::kOther);
  std::string prompt = batch.front().raw.empty() ? batch.front().text : batch.front().raw;
  auto reply = (*sess)->Prompt(tctx, prompt, nullptr);
  cancel();
  if (!reply) {
    log.Error("the agent did not answer", {{"error", reply.error().Text()}});
    dropSession(c);
    return;
  }
  log.Info("answered", {{"chars", static_cast<int64_t>(reply->Text.size())}});
}

// The three fields change under one lock, so a tool call on another thread cannot see one person's
// address with another's standing.
void Responder::setAnswering(const std::shared_ptr<conversation>& c, const std::string& user_id,
                             const std::string& email, Standing standing) {
  std::lock_guard lock(c->mu);
  c->requester = email;
  c->requesterID = user_id;
  c->standing = standing;
}

// Nothing is posted once Close has cancelled ctx_. A failed post is logged and not tried again.
void Responder::post(const Context& ctx, const std::string& channel_id, const std::string& text) {
  if (ctx_.Done()) return;
  if (auto r = opts_.Hub->Post(ctx, channel_id, text); !r) {
    log_.Error("could not post", {{"channel_id", channel_id}, {"error", r.error().Text()}});
  }
}

// 32 random bytes, written as 64 hex digits.
Result<std::string> Responder::newToken() {
  std::array<uint8_t, 32> b{};
  random_.Fill(b);
  return HexEncode(b);
}

void Responder::addFeatureTools(const std::shared_ptr<mcp::Server>& server,
                                const std::shared_ptr<conversation>& c) {
  // In this order, each deciding for itself from the options and the conversation: the approve
  // tool (only with owners), the mail tools, the suite tools, the call tools, the computer
  // tools.
  addApproveTool(server, c);
  addMailTools(server, c);
  addSuiteTools(server, c);
  addCallTools(server, c);
  addComputerTools(server, c);
}

Result<std::shared_ptr<Session>> Responder::session(const Context& ctx,
                                                    const std::shared_ptr<conversation>& c) {
  // Held for the whole start, so two callers cannot both start a session; the second finds the
  // first one's. c->mu is taken only for moments inside it, so enqueue does not wait while the
  // agent starts.
  std::lock_guard start(c->start);
  std::string resume;
  {
    std::lock_guard lock(c->mu);
    if (c->session) return c->session;
    resume = c->resume;
  }
  auto token = newToken();
  if (!token) return Errorf("respond: generate token: %w", token.error());
  ToolScope scope{.kind = c->kind};
  if (c->kind == Kind::kChat) {
    std::weak_ptr<conversation> weak = c;
    // Looks up the requester at each call, not once, because the same session serves turns from
    // different people. For an owner the result is empty, for others it is their address.
    scope.readsFor = [weak, owners = opts_.Owners]() -> std::string {
      auto conv = weak.lock();
      if (!conv) return {};
      std::string requester;
      {
        std::lock_guard lock(conv->mu);
        requester = conv->requester;
      }
      return containsFold(owners, requester) ? std::string() : requester;
    };
  }
  std::shared_ptr<mcp::Server> server = opts_.Tools ? opts_.Tools(scope) : nullptr;
  if (server) addFeatureTools(server, c);
  {
    // The token is registered before Start, so the agent can already reach its tools while
    // starting up. If the start fails, forgetToken takes it back.
    std::lock_guard lock(mu_);
    c->token = *token;
    c->server = server;
    byToken_[*token] = c;
  }
  Spec spec{.ChannelID = c->channelID,
            .SystemPrompt = systemPromptFor(ctx, c),
            .MCPURL = opts_.MCPURL,
            .MCPToken = *token,
            .Approvals = !opts_.Owners.empty(),
            .Resume = resume,
            .NoTools = c->kind != Kind::kChat};
  // A fresh ID is given only to a new session; a resumed one is named by Resume instead.
  if (resume.empty()) spec.SessionID = Uuid::New(random_).String();
  auto started = opts_.Agent->Start(ctx, spec);
  if (!started) {
    forgetToken(c);
    return started.error();
  }
  std::shared_ptr<Session> s(std::move(*started));
  std::lock_guard lock(c->mu);
  c->session = s;
  return s;
}

// Closes the session whatever the conversation is doing and keeps its ID for resuming. Without a
// session, an ID kept earlier stays. The session is closed outside the lock, so a slow close does
// not block enqueue.
void Responder::dropSession(const std::shared_ptr<conversation>& c) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(c->mu);
    s = std::move(c->session);
    c->session.reset();
    if (s) c->resume = s->ID();
  }
  if (s) s->Close();
  forgetToken(c);
}

void Responder::retire(const std::shared_ptr<conversation>& c) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(c->mu);
    // A turn may have arrived after the timer fired. It has then set running, and the session is
    // left for it.
    if (c->running || !c->session) return;
    s = std::move(c->session);
    c->session.reset();
    c->resume = s->ID();
  }
  s->Close();
  forgetToken(c);
  log_.Debug("stopped an idle session", {{"channel_id", c->channelID}});
}

// Can be called repeatedly: with no token there is nothing to erase. Clearing the server here
// drops the conversation's own hold on its tools.
void Responder::forgetToken(const std::shared_ptr<conversation>& c) {
  std::lock_guard lock(mu_);
  if (!c->token.empty()) byToken_.erase(c->token);
  c->token.clear();
  c->server.reset();
}

bool Responder::validToken(const std::string& token) const {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  return byToken_.contains(token) || deskTokens_.contains(token);
}

// A conversation that no longer exists counts as not found, as the map holds it weakly. Tokens in
// deskTokens_ lead straight to a server, and an unknown token gives null.
std::shared_ptr<mcp::Server> Responder::serverFor(const std::string& token) const {
  std::lock_guard lock(mu_);
  if (auto it = byToken_.find(token); it != byToken_.end()) {
    if (auto c = it->second.lock()) return c->server;
  }
  if (auto it = deskTokens_.find(token); it != deskTokens_.end()) return it->second;
  return nullptr;
}

// Built when a session starts, so a changed name or a mailbox switched off later shows only in the
// prompt of the next session.
std::string Responder::systemPromptFor(const Context& ctx, const std::shared_ptr<conversation>& c) {
  if (c->kind == Kind::kComment) return commentSystemPrompt(ctx);
  const auto [self_id, self_email] = opts_.Hub->Self();
  const auto me = opts_.Hub->Person(ctx, self_id);
  PromptValues v{
      .Name = me ? me->Name : "", .Email = self_email, .Dir = opts_.Dir, .Owners = opts_.Owners};
  v.OnPermission = static_cast<bool>(opts_.OnPermission);
  if (opts_.Suite) {
    v.Suite = true;
    v.Notes = opts_.Suite->Notes();
  }
  // The chat prompt speaks of the mail tools only when the session gets them.
  v.Mail = opts_.Mail != nullptr && !mailOff_.load();
  return systemPrompt(v, c->kind == Kind::kMail);
}

void Responder::CheckMail() {
  // Without a mailbox no mail thread was started, so there is nothing to nudge.
  if (opts_.Mail) mailNudge_.TryPush(true);
}
void Responder::CheckComments() {
  if (commentsOn()) commentNudge_.TryPush(true);
}

void Responder::Close() {
  std::vector<std::shared_ptr<conversation>> all;
  {
    std::lock_guard lock(mu_);
    // A second call returns at once and does not wait for the first to finish. Close joins the
    // worker threads and tasks, so none of them may call it.
    if (closed_) return;
    closed_ = true;
    for (const auto& [key, c] : channels_) all.push_back(c);
  }
  // Ends the intake, slot waits, running turns and posts.
  inbox_.Close();
  cancel_();
  // Open approval requests are refused, no new one opens, and the asks still under way return.
  approvals_->closeAll();
  {
    std::unique_lock lock(asks_mu_);
    asks_cv_.wait(lock, [&] { return asks_ == 0; });
  }
  if (run_.joinable()) run_.join();
  stopComputer();
  leaveCall("the co-worker is shutting down");
  if (mail_.joinable()) mail_.join();
  if (comments_.joinable()) comments_.join();
  {
    // From here on a timer that still fires does nothing, so the timers can be stopped without
    // waiting for their callbacks.
    std::lock_guard lock(gate_->mu);
    gate_->r = nullptr;
  }
  for (const auto& c : all) {
    std::lock_guard lock(c->mu);
    if (c->idle) {
      c->idle->Stop();
      c->idle.reset();
    }
  }
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    // Set under the lock before the joins, so Go adds no task after the swap. The joins run
    // without the lock, and a task that calls Go meanwhile gets false at once instead of blocking.
    tasks_closed_ = true;
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) t.thread.join();
  // Only now, with every drain finished, is no turn using a session. Each is closed on its own
  // thread, so the wait is about that of the slowest close and not the sum of all.
  std::vector<std::thread> drops;
  for (const auto& c : all) drops.emplace_back([this, c] { dropSession(c); });
  for (auto& t : drops) t.join();
}

}  // namespace vostrel::bridge::respond
