// Calls: the co-worker joins a conversation's call when asked in the chat, when invited, or when
// called in a direct message; a tool-less voice session answers aloud, and after the call the
// conversation's own session gets the transcript to write up.
#include <algorithm>
#include <atomic>
#include <map>

#include "base/format.h"
#include "base/text.h"
#include "bridge/internal/respond/responder.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {

using text::TrimSpace;

namespace {

// joinOnBehalf picks this error out with Is, which still matches after joinCall has wrapped it
// with %w. The text is also posted to the channel as it stands, so it has to read as the co-worker
// speaking.
const Error ErrEncryptedCall =
    Error::Sentinel("this call is end-to-end encrypted, and I can't join encrypted calls yet");
const Error ErrNoName = Error::Sentinel("I have no name to answer to in a call");

// A success, not an error: joinOnBehalf compares the result of joinCall with this text so as not
// to log a second join.
constexpr std::string_view kAlreadyIn = "You are already in this call.";
// Keep the words "another conversation" here: joinOnBehalf searches the error text for them to
// decide whether to post kBusyCall.
constexpr std::string_view kOtherCall =
    "you are already in a call in another conversation; say so, and that you can join this one "
    "when it ends";
// Addressed to the model, as the tool's result. The notice it mentions is kInTheCall, which
// startCall has already posted by the time the model reads this.
constexpr std::string_view kJoining =
    "Joining now. Say in one short sentence that you are joining; the notice about transcription "
    "is posted for you.";
constexpr std::string_view kLeft =
    "Left the call. The notes will follow here once the transcript is written up.";
constexpr std::string_view kNotInCall = "You are not in this conversation's call.";
constexpr std::string_view kInTheCall =
    "🎙️ I'm in the call. While I'm in it, what's said is transcribed by ElevenLabs and I "
    "answer "
    "when someone says my name. I'll post notes here when it ends. Ask me to leave, here or in "
    "the call, at any time.";
constexpr std::string_view kNobodySpoke =
    "I've left the call. Nobody spoke while I was in it, so there's nothing to write up.";
constexpr std::string_view kBusyCall =
    "I'm in another call right now, so I can't join this one. Ask me again when it's over.";

constexpr std::string_view kJoinTool =
    "Join this conversation's voice call, starting it if nobody is in it. Only when a colleague "
    "asked you to: everything said while you are in it is transcribed by ElevenLabs.";
constexpr std::string_view kLeaveTool = "Leave this conversation's voice call.";

// The promise to do things "straight after the call" is taken up by step 2 of kWriteUp, so the two
// prompts have to change together.
constexpr std::string_view kVoicePrompt =
    "You are in a live voice call. What you write is spoken aloud at once by a text-to-speech "
    "voice to everyone in it. The transcript you get comes from speech recognition, so names and "
    "words may be slightly wrong; read them charitably. Answer in one to three short spoken "
    "sentences. Use no markdown, lists, links, emoji, code or headings: none of it can be heard. "
    "Say numbers and dates the way a person says them. You were brought in by name: answer the "
    "person who asked, and do not summarise the meeting unless asked. You cannot use tools during "
    "the call, so when asked to do something (write notes, make a page or a document, look "
    "something up, remind somebody), say briefly that you will do it straight after the call, "
    "when you will be given the transcript. If you did not catch something, ask for a repeat.";

// "The lines marked You" relies on writeUpCall putting "You" in front of the co-worker's own
// lines.
constexpr std::string_view kWriteUp =
    "The voice call you were in has just ended. Below is its transcript, made by speech "
    "recognition, so names and words may be slightly wrong; the lines marked You are what you "
    "said aloud. What you write now is posted in the channel the call belonged to. You are only "
    "proposing here: do not act with your tools now.\n"
    "1. Write up the call as notes: what was discussed, what was decided, who is doing what.\n"
    "2. Then list, as proposed follow-ups for people to confirm in the chat, anything you said in "
    "the call you would do and anything else the call asked of you.\n"
    "3. When almost nothing was said, say in one line that the call was too short to write up.";

std::mutex hook_mu;
JoinLiveFunc hook;  // guarded by hook_mu

// Hands out a copy, so callers run the function without holding hook_mu and a later SetJoinLive
// does not disturb a join in progress.
JoinLiveFunc Hook() {
  std::lock_guard lock(hook_mu);
  return hook;
}

// A channel of kind "dm" or without a name gives "a direct message"; one named "general" gives
// "#general".
std::string Place(const hub::Channel& ch) {
  return ch.Kind == "dm" || ch.Name.empty() ? "a direct message" : "#" + ch.Name;
}

}  // namespace

// Sets the fallback for the whole process: a responder whose options carry their own JoinLive uses
// that instead. Passing an empty function makes CallsAvailable false again.
void SetJoinLive(JoinLiveFunc fn) {
  std::lock_guard lock(hook_mu);
  hook = std::move(fn);
}

bool CallsAvailable() { return static_cast<bool>(Hook()); }

// The names to listen for, longest first: " Ada Bot " gives {"Ada Bot", "Ada"}, a single word
// gives itself once, and a blank name gives none, which startCall turns into ErrNoName.
std::vector<std::string> spokenNames(std::string_view name) {
  const std::string n(TrimSpace(name));
  if (n.empty()) return {};
  const size_t space = n.find_first_of(" \t\n");
  if (space == std::string::npos) return {n};
  return {n, n.substr(0, space)};
}

// Both ways into a call, the tools and joinOnBehalf's callers, check this first; startCall
// therefore dereferences opts_.Calls and opts_.Huddles without checking them again.
bool Responder::callsOn() const {
  return opts_.Calls && opts_.Huddles && (opts_.JoinLive || CallsAvailable());
}

void Responder::addCallTools(const std::shared_ptr<mcp::Server>& server,
                             const std::shared_ptr<conversation>& c) {
  if (!callsOn() || c->kind != Kind::kChat) return;
  // A conversation can own its server and the server keeps these handlers, so a shared pointer
  // captured here could form a cycle that never frees either.
  std::weak_ptr<conversation> weak = c;
  server->AddTool({.name = "join_call", .description = std::string(kJoinTool)}, {},
                  [this, weak](const Context& ctx, const json::Json&) -> Result<mcp::CallResult> {
                    auto conv = weak.lock();
                    if (!conv) return mcp::CallResult::Text(std::string(kNotInCall), true);
                    // A refusal goes back to the model as an error result, and no slot has been
                    // taken yet.
                    if (auto refused = mayAct(ctx, conv, "join_call", "{}")) {
                      return mcp::CallResult::Text(*refused, true);
                    }
                    std::string requester;
                    {
                      // The requester is copied under the lock and the lock dropped before
                      // joinCall, which may take long; the copy also fixes who the later write-up
                      // is attributed to.
                      std::lock_guard lock(conv->mu);
                      requester = conv->requester;
                    }
                    auto joined = joinCall(ctx, conv, requester);
                    if (!joined) return joined.error();
                    return mcp::CallResult::Text(*joined);
                  });
  server->AddTool({.name = "leave_call", .description = std::string(kLeaveTool)}, {},
                  [this, weak](const Context&, const json::Json&) -> Result<mcp::CallResult> {
                    auto conv = weak.lock();
                    std::shared_ptr<liveCall> call;
                    {
                      // The call is copied out and left after callMu_ is released. While a join is
                      // still under way cur_ exists but its call is null, so the answer is
                      // kNotInCall.
                      std::lock_guard lock(callMu_);
                      if (conv && cur_ && cur_->channelID == conv->channelID) call = cur_->call;
                    }
                    if (!call) return mcp::CallResult::Text(std::string(kNotInCall), true);
                    call->Leave("asked to leave in the channel");
                    return mcp::CallResult::Text(std::string(kLeft));
                  });
}

// Joins in three steps: reserve the single slot cur_, start the call without the lock, then store
// the call in the slot. Two joins at once cannot both get through: if "general" holds the slot,
// "dm-1" gets kOtherCall even before the first call is up.
Result<std::string> Responder::joinCall(const Context& ctx, const std::shared_ptr<conversation>& c,
                                        const std::string& requester) {
  if (ctx_.Done()) return Errorf("joining the call failed: %w. Say so plainly", ctx_.Err().error());
  {
    std::lock_guard lock(callMu_);
    if (cur_) {
      if (cur_->channelID == c->channelID) return std::string(kAlreadyIn);
      return Errorf("%s", kOtherCall);
    }
    // Reserved with no call in it yet. The lock is not kept during startCall, so other joins and
    // leaves get their answer at once instead of waiting for the network.
    cur_ = inCall{.channelID = c->channelID};
  }
  auto call = startCall(ctx, c, requester);
  {
    std::lock_guard lock(callMu_);
    if (!call) {
      // Gives the reservation back; otherwise each later join would be told that the co-worker is
      // already in a call.
      cur_.reset();
      return Errorf("joining the call failed: %w. Say so plainly", call.error());
    }
    if (cur_) cur_->call = *call;
  }
  // Close leaves the call it finds; one joined while it was looking is left here.
  if (ctx_.Done()) (*call)->Leave("the co-worker is shutting down");
  return std::string(kJoining);
}

// The refusals that need no agent session come first, and the voice session comes before the join
// because the join function takes its mind as an argument. Returns as soon as the call is joined;
// a background task sees to its end.
Result<std::shared_ptr<liveCall>> Responder::startCall(const Context& ctx,
                                                       const std::shared_ptr<conversation>& c,
                                                       const std::string& requester) {
  auto grant = opts_.Huddles->HuddleToken(ctx, c->channelID);
  if (!grant) return Errorf("could not get into the call: %w", grant.error());
  // The call helper cannot hear encrypted rooms.
  if (grant->E2EE) return ErrEncryptedCall;
  auto channel = opts_.Hub->Channel(ctx, c->channelID);
  if (!channel) return channel.error();
  const auto [self_id, self_email] = opts_.Hub->Self();
  const auto me = opts_.Hub->Person(ctx, self_id);
  // Without a usable name the e-mail address is the name to answer to.
  const std::vector<std::string> names =
      spokenNames(me && !TrimSpace(me->Name).empty() ? me->Name : self_email);
  if (names.empty()) return ErrNoName;
  auto mind = voiceMind(ctx, *channel);
  if (!mind) return mind.error();
  auto [think, close] = std::move(*mind);
  const JoinLiveFunc join = opts_.JoinLive ? opts_.JoinLive : Hook();
  // The call has to outlive the request that started it: joinOnBehalf cancels its context as soon
  // as joinCall returns, and without WithoutCancel that would reach the call.
  auto call = join ? join(WithoutCancel(ctx), grant->URL, grant->Token, names, *opts_.Calls, think)
                   : Result<std::shared_ptr<liveCall>>(Errorf("respond: no call support"));
  if (!call) {
    // No task will watch this call, so the voice session and its token are released here.
    close();
    return call.error();
  }
  std::shared_ptr<liveCall> live = *call;
  // Posted after the join has succeeded, so a failed attempt does not announce a transcription
  // that isn't happening.
  post(WithoutCancel(ctx), c->channelID, std::string(kInTheCall));
  const std::string channel_id = c->channelID;
  // Owns the call until it ends. The slot is freed before the write-up, so another call can be
  // joined while the notes are being written. The task gets its own copy of close because the
  // branch below needs one if the task is not started.
  const bool started = Go([this, live, close = close, channel_id, requester] {
    auto [lines, reason] = live->Wait();
    close();
    {
      std::lock_guard lock(callMu_);
      cur_.reset();
    }
    log_.Info("call ended", {{"channel_id", channel_id},
                             {"reason", reason},
                             {"lines", static_cast<int64_t>(lines.size())}});
    writeUpCall(channel_id, requester, lines);
  });
  // With no task to do it, the ending is handled here in the same order: leave, wait for the end,
  // close the session. The error then makes joinCall free the slot.
  if (!started) {
    live->Leave("the co-worker is shutting down");
    (void)live->Wait();
    close();
    return ctx_.Err().error();
  }
  return live;
}

// Builds the session that speaks in the call: a conversation record of its own, a token and an
// agent session without tools. Returns the function that gets an answer from it and the one that
// ends it, which the caller must run once the call is over or has failed.
Result<std::pair<MindFunc, std::function<void()>>> Responder::voiceMind(
    const Context& ctx, const hub::Channel& channel) {
  auto token = newToken();
  if (!token) return Errorf("respond: generate token: %w", token.error());
  auto voice = std::make_shared<conversation>();
  // "general" becomes "general#call", which keeps the voice session apart from the conversation's
  // own session.
  voice->channelID = channel.ID + "#call";
  voice->server = std::make_shared<mcp::Server>(mcp::ServerConfig{});
  voice->token = *token;
  {
    std::lock_guard lock(mu_);
    // Registered before the session starts, since the session is given this token and may use it
    // from its first moment.
    byToken_[*token] = voice;
  }
  auto [sctx, cancel] = WithTimeout(ctx, std::chrono::seconds(30));
  // An empty Model in the call settings falls back to the default named here.
  auto session = opts_.Agent->Start(
      sctx,
      Spec{.ChannelID = voice->channelID,
           .SystemPrompt = std::string(kVoicePrompt) + "\n\nThe call is in " + Place(channel) + ".",
           .MCPURL = opts_.MCPURL,
           .MCPToken = *token,
           .SessionID = Uuid::New(random_).String(),
           .Model = opts_.Calls->Model.empty() ? "haiku" : opts_.Calls->Model,
           .NoTools = true});
  cancel();
  if (!session) {
    forgetToken(voice);
    return session.error();
  }
  std::shared_ptr<Session> s(std::move(*session));
  struct Mind {
    std::mutex mu;
    // Starts at 0, so lines have to be numbered from 1 to be handed over.
    int64_t handed = 0;  // guarded by mu; the number of the last line handed over
  };
  auto state = std::make_shared<Mind>();
  // Windows overlap from one answer to the next, so lines are picked by number: after 1 to 10 have
  // been handed over, a window of 6 to 85 adds 11 to 85. Equal words don't matter, as texts are
  // not compared.
  MindFunc mind = [s, state](const Context& mctx,
                             const std::vector<CallLine>& window) -> Result<std::string> {
    // Held through the prompt as well: a second answer waits for the first and then gets just what
    // is new since.
    std::lock_guard lock(state->mu);
    std::string text = "Said in the call since you last spoke:\n\n";
    int64_t last = state->handed;
    for (const auto& line : window) {
      if (line.Number <= state->handed) continue;
      // Moves past the co-worker's own lines too, though they are left out of the text; the
      // session already knows what it said.
      last = std::max(last, line.Number);
      if (line.Self) continue;
      text += Sprintf("%s: %s\n", line.Speaker, line.Text);
    }
    // Set before the prompt, so these lines count as handed over even if the prompt fails or times
    // out.
    state->handed = last;
    text +=
        "\nSomebody has just said your name: answer aloud now, in one to three short sentences.";
    auto [pctx, pcancel] = WithTimeout(mctx, std::chrono::seconds(45));
    auto reply = s->Prompt(pctx, text, nullptr);
    pcancel();
    if (!reply) return reply.error();
    // A reply can arrive and still be marked failed; as an error its text is not returned as
    // something to say.
    if (reply->Failed) return Errorf("the voice session failed: %s", reply->Detail);
    return reply->Text;
  };
  // Shared between copies of close, of which startCall makes one for its task. A flag captured by
  // value would be separate in each copy, and the session could be closed twice.
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> close = [this, s, voice, closed] {
    if (closed->exchange(true)) return;
    s->Close();
    forgetToken(voice);
  };
  return std::pair{std::move(mind), std::move(close)};
}

// An empty transcript and one holding just the co-worker's own lines are treated alike: a fixed
// sentence is posted and no turn is run.
void Responder::writeUpCall(const std::string& channel_id, const std::string& requester,
                            const std::vector<CallLine>& lines) {
  const bool others =
      std::any_of(lines.begin(), lines.end(), [](const CallLine& l) { return !l.Self; });
  if (!others) {
    post(ctx_, channel_id, std::string(kNobodySpoke));
    return;
  }
  std::string text = std::string(kWriteUp) + "\n\nTranscript of the call:\n\n";
  for (const auto& l : lines) text += Sprintf("%s: %s\n", l.Self ? "You" : l.Speaker, l.Text);
  // Queued under the plain channel id, so the conversation's own session writes the notes, not the
  // voice session, which is closed by now.
  enqueue(channel_id, turn{.author = {.Email = requester}, .raw = text, .writeUp = true});
}

// Does nothing while a join is still under way, since the slot has no call yet; joinCall checks
// ctx_ afterwards for that case.
void Responder::leaveCall(const std::string& reason) {
  std::shared_ptr<liveCall> call;
  {
    std::lock_guard lock(callMu_);
    if (cur_) call = cur_->call;
  }
  if (call) call->Leave(reason);
}

// No model turn is running here to pass an error on, so failures are logged, and the encrypted and
// busy cases are also posted to the channel.
void Responder::joinOnBehalf(const std::string& channel_id, const std::string& user_id,
                             const std::string& occasion) {
  const log::Logger log = log_.With({{"channel_id", channel_id}, {"occasion", occasion}});
  const Context base = WithoutCancel(ctx_);
  auto [lctx, lcancel] = WithTimeout(ctx_, std::chrono::seconds(60));
  const auto person = opts_.Hub->Person(lctx, user_id);
  lcancel();
  if (!person) {
    log.Warn("not joining a call for somebody it does not know");
    return;
  }
  // The people it answers: the owners and those listed.
  const bool owner = containsFold(opts_.Owners, person->Email);
  // Agents are turned away first, even if their address is among the owners or those listed.
  if (person->Agent || (!owner && !containsFold(opts_.From, person->Email))) {
    log.Info("not joining a call for this person", {{"from", person->Email}});
    return;
  }
  auto c = conversationFor(channel_id);
  if (!owner) {
    // A listed non-owner: the owners are asked in the channel first, on a conversation record
    // of its own so that a running turn's requester stays as it is.
    auto asking = std::make_shared<conversation>();
    asking->channelID = channel_id;
    asking->requester = person->Email;
    asking->requesterID = person->UserID;
    asking->standing = Standing::kOther;
    // Waits on ctx_ rather than on a 60-second context, because people may take longer than that
    // to decide.
    if (auto refused = mayAct(ctx_, asking, "join_call", "{}")) {
      log.Info("not joining a call: the owners did not allow it", {{"from", person->Email}});
      return;
    }
  }
  // A fresh 60 seconds, started after the owners have answered, so their thinking time does not
  // count against the join.
  auto [jctx, jcancel] = WithTimeout(ctx_, std::chrono::seconds(60));
  auto joined = joinCall(jctx, c, person->Email);
  jcancel();
  if (!joined) {
    log.Warn("could not join a call", {{"error", joined.error()}});
    if (Is(joined.error(), ErrEncryptedCall)) {
      post(base, channel_id, ErrEncryptedCall.Text());
    } else if (joined.error().Text().find("another conversation") != std::string::npos) {
      post(base, channel_id, std::string(kBusyCall));
    }
    return;
  }
  if (*joined != kAlreadyIn) log.Info("joined a call");
}

// Returns at once; the lookups, the question to the owners and the join run in the background.
void Responder::Invited(const std::string& channel_id, const std::string& inviter_id) {
  if (!callsOn()) return;
  Go([this, channel_id, inviter_id] { joinOnBehalf(channel_id, inviter_id, "invited"); });
}

// Reacts to a direct message's call going from idle to active, not to each report of it. Active,
// inactive, active counts as two calls; a second active report in a row is ignored.
void Responder::HuddleChanged(const std::string& channel_id, bool active,
                              const std::vector<std::string>& participants) {
  bool was;
  {
    // Recorded before the other checks, so a call that is not joined is remembered too and its
    // later reports don't look like a new call.
    std::lock_guard lock(callMu_);
    auto it = seen_.find(channel_id);
    was = it != seen_.end() && it->second;
    seen_[channel_id] = active;
  }
  if (!active || was || !callsOn()) return;
  const std::string self_id = opts_.Hub->Self().first;
  std::vector<std::string> users;
  // Participants are user ids with a suffix after a dot: "u-1.9" gives "u-1". Without a dot, find
  // returns npos and the whole string is kept.
  for (const auto& p : participants) users.push_back(p.substr(0, p.find('.')));
  if (std::find(users.begin(), users.end(), self_id) != users.end()) return;
  if (users.empty()) return;
  auto [cctx, cancel] = WithTimeout(ctx_, std::chrono::seconds(15));
  auto channel = opts_.Hub->Channel(cctx, channel_id);
  cancel();
  if (!channel || channel->Kind != "dm") return;
  // The first participant listed is taken as the caller, and joinOnBehalf decides whether that
  // person may bring the co-worker in.
  Go([this, channel_id, first = users.front()] {
    joinOnBehalf(channel_id, first, "called in a direct message");
  });
}

}  // namespace vostrel::bridge::respond
