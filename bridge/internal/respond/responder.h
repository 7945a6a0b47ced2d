#pragma once
// The co-worker's answering engine. It is handed every new plain chat message, decides whether
// the message is for the co-worker and who may ask, queues it on its conversation, and answers
// each conversation turn by turn through one long-lived agent session per conversation, posting
// the agent's final text back into the channel. At most three turns run at once. Each session
// reaches the co-worker's loopback MCP endpoint with a bearer token of its own, valid exactly
// while the session lives.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/httpserver/server.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/result.h"
#include "base/sync.h"
#include "bridge/internal/hub/hub.h"
#include "bridge/internal/respond/agent.h"
#include "bridge/internal/respond/features.h"
#include "bridge/internal/respond/prompt.h"
#include "client/payload/payload.h"

namespace vostrel::mcp {
class Server;
class StreamableHandler;
}  // namespace vostrel::mcp

namespace vostrel::bridge::respond {

class approvals;

// What the responder needs of the chat; hub::Hub serves it through HubOf.
class Hub {
 public:
  virtual ~Hub() = default;
  virtual Result<hub::Channel> Channel(const Context& ctx, const std::string& channel_id) = 0;
  virtual std::optional<hub::Person> Person(const Context& ctx, const std::string& user_id) = 0;
  virtual Result<> Post(const Context& ctx, const std::string& channel_id,
                        const std::string& text) = 0;
  virtual Result<> Progress(const Context& ctx, const std::string& channel_id,
                            const std::string& target, const std::string& status,
                            bool finished) = 0;
  // The co-worker's own user id and e-mail address.
  virtual std::pair<std::string, std::string> Self() const = 0;
};

// The responder's view of a hub, which must outlive it.
std::unique_ptr<Hub> HubOf(hub::Hub* h);

// What a conversation's tool server is built for.
struct ToolScope {
  Kind kind = Kind::kChat;
  // Chat conversations: the e-mail of the person the running turn answers when that person is
  // not an owner, whose reading tools then see only channels that person belongs to; empty when
  // the co-worker's whole view may be read. Safe to call from any thread.
  std::function<std::string()> readsFor{};
};
// Returns a fresh chat tool server for a session. Mail and comment conversations serve people
// outside the chat: theirs carries none of the chat tools.
using ToolsFunc = std::function<std::shared_ptr<mcp::Server>(const ToolScope& scope)>;

struct Options {
  // The chat. Not owned; must outlive the responder.
  respond::Hub* Hub = nullptr;
  // Starts agent sessions. Not owned; must outlive the responder.
  respond::Agent* Agent = nullptr;
  ToolsFunc Tools{};
  // Where agent processes reach the endpoint Handler serves: "http://" + address + "/agent/mcp".
  std::string MCPURL{};
  // The work folder, named in the prompts.
  std::string Dir{};
  // The people who approve tool use; with no From list, also the only people answered.
  std::vector<std::string> Owners{};
  // When non-empty, the only people answered.
  std::vector<std::string> From{};
  Duration TurnTimeout{};
  // How long a conversation's agent stays alive after its last turn.
  Duration IdleTimeout{};
  Duration ApprovalTimeout{};
  // Absent: log lines are discarded.
  std::optional<log::Logger> Log{};
  // Post progress lines while a chat turn runs.
  bool Progress = false;
  // Shows approval requests on the owners' desktop, and tells it when one is gone; optional.
  PermissionFunc OnPermission{};
  PermissionDoneFunc OnPermissionDone{};
  // The mailbox; null means no mail loop and no mail tools. Not owned; must outlive the responder.
  MailSource* Mail = nullptr;
  Duration MailInterval{};  // 0 or less: 60 s
  // The document suite; null means no suite tools and no comment loop. Not owned.
  respond::Suite* Suite = nullptr;
  Duration CommentInterval{};  // 0 or less: 120 s
  // Where the comment cursor is kept; null keeps it in memory. Not owned.
  respond::Markers* Markers = nullptr;
  // Voice calls: on with settings, a source of call tokens (not owned) and call support.
  std::optional<respond::Calls> Calls{};
  respond::Huddles* Huddles = nullptr;
  // Joins calls; empty: the program's own, set with SetJoinLive.
  JoinLiveFunc JoinLive{};
  // The computer; absent means no computer tools.
  std::optional<respond::Computer> Computer{};
  // Null: the real clock and the system's random source.
  Clock* clock = nullptr;
  SecureRandom* random = nullptr;
};

// Chat-facing sentences.
inline constexpr std::string_view kStartFailed =
    "I couldn't start up on my machine just now, so I can't answer that. Whoever runs me can see "
    "why in the bridge's log.";
inline constexpr std::string_view kOutOfTime = "I ran out of time on that one (%s) and stopped.";
inline constexpr std::string_view kUnfinished = "I wasn't able to finish that.";
inline constexpr std::string_view kUsageLimit =
    "I can't answer right now: the Claude account I run on has hit its usage limit (%s). Ask me "
    "again after that.";
inline constexpr std::string_view kAgentError = "I hit an error and couldn't answer that.";

// How many turns run at once, and how many arrivals wait for the intake.
inline constexpr int kSlots = 3;
inline constexpr size_t kInboxSize = 256;

// Whether this program can take part in voice calls.
bool CallsAvailable();

// Sets the program's call support once at start-up; without it calls are off.
void SetJoinLive(JoinLiveFunc fn);
// The names the agent answers to in a call: the whole name and, when it has several words, its
// first word.
std::vector<std::string> spokenNames(std::string_view name);

// Whom a turn answers, which decides what its acting tools may do.
enum class Standing {
  kOwner,    // every author of the batch is an owner, or the comment's author is one
  kOther,    // anybody else, and every mail sender
  kWriteUp,  // a call's write-up: it proposes, and acting tools are refused
};

// Whether some entry, trimmed, equals the trimmed value under Unicode case folding.
bool containsFold(const std::vector<std::string>& list, std::string_view value);
// Whether the person with this e-mail may ask the co-worker for anything: those in from when it
// is non-empty, otherwise the owners.
bool mayAsk(const std::vector<std::string>& owners, const std::vector<std::string>& from,
            std::string_view email);
// The texts that address the co-worker in a channel, lower-cased, each with "@" in front.
std::vector<std::string> mentions(std::string_view email, std::string_view name);
// The limit sentence of a failed reply that reads as a usage limit, less its final full stop.
std::optional<std::string> usageLimit(std::string_view text);

class screenFeed;

class Responder {
 public:
  struct conversation;

  // Starts the intake. Never fails.
  static std::unique_ptr<Responder> New(Options opts);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Hands one arriving chat message to the intake; never blocks.
  void Observe(const hub::Arrival& a);
  // The MCP endpoint, guarded; valid until the responder is destroyed.
  httpserver::Handler Handler() const;
  // Stops the intake, ends waits and running turns, joins every task and stops every session.
  // Nothing is posted after it returns. Idempotent.
  void Close();

  // Wake the mail and comment loops at once; nudges coalesce, and each does nothing without its
  // feature. Never block.
  void CheckMail();
  void CheckComments();
  // Delivers an owner's decision from the desktop: whether the request was still open. Whoever
  // calls it is trusted as an owner; no owner check is made here.
  bool Decide(const std::string& id, bool allow);

  // Call and screen-sharing events; not acted on yet. Participants are user id "." device id.
  void Invited(const std::string& channel_id, const std::string& inviter_id);
  void HuddleChanged(const std::string& channel_id, bool active,
                     const std::vector<std::string>& participants);
  void Screen(const Context& ctx, const std::string& channel_id, const std::string& user_id,
              const payload::Control& control);

  // The intake's decision on one arrival: the turn to queue under the channel id, or nothing.
  // An answer to an approval request is taken here and gets no turn. arrival is the arrival's
  // number in the order Observe got them; without it the arrival counts as coming in now.
  std::optional<turn> consider(const hub::Arrival& a);
  std::optional<turn> consider(const hub::Arrival& a, uint64_t arrival);
  // Queues a turn on the conversation with this key and makes sure a drain task runs.
  void enqueue(const std::string& key, turn t);
  // The conversation with this key, created as a plain chat one when missing.
  std::shared_ptr<conversation> conversationFor(const std::string& key);
  // Posts, logging a failure. Nothing is posted once the responder is closing.
  void post(const Context& ctx, const std::string& channel_id, const std::string& text);

  // The conversation's session, started when it has none.
  Result<std::shared_ptr<Session>> session(const Context& ctx,
                                           const std::shared_ptr<conversation>& c);
  void dropSession(const std::shared_ptr<conversation>& c);
  void retire(const std::shared_ptr<conversation>& c);
  Result<std::string> newToken();
  void forgetToken(const std::shared_ptr<conversation>& c);
  bool validToken(const std::string& token) const;
  std::shared_ptr<mcp::Server> serverFor(const std::string& token) const;
  std::string systemPromptFor(const Context& ctx, const std::shared_ptr<conversation>& c);

  // Records whom the conversation's running turn answers (user id and e-mail) and its standing.
  void setAnswering(const std::shared_ptr<conversation>& c, const std::string& user_id,
                    const std::string& email, Standing standing);
  // Whether an acting tool (one that changes something outside the chat) may run now for the
  // conversation's running turn: empty to go on, otherwise the refusal to hand the agent. It runs
  // for an owner; for anybody else the owners are asked first; a write-up is refused.
  std::optional<std::string> mayAct(const Context& ctx, const std::shared_ptr<conversation>& c,
                                    std::string_view tool, std::string_view input_json);

  // Asks the owners whether the conversation's agent may use the tool with this input: posts the
  // request in a chat conversation's channel, shows it on the desktop and waits for the first
  // decision, the approval time-out, the end of ctx or the responder's close. Returns whether it
  // is allowed and, when not, the refusal to hand the agent.
  std::pair<bool, std::string> ask(const Context& ctx, const std::shared_ptr<conversation>& c,
                                   std::string_view tool, const json::Json& input,
                                   std::string_view tool_use_id);
  // The agent's permission-prompt tool, when there are owners.
  void addApproveTool(const std::shared_ptr<mcp::Server>& server,
                      const std::shared_ptr<conversation>& c);
  // One tool per document-suite tool, each acting for the person the conversation answers.
  void addSuiteTools(const std::shared_ptr<mcp::Server>& server,
                     const std::shared_ptr<conversation>& c);

  // Calls: one at a time for the whole co-worker.
  void addCallTools(const std::shared_ptr<mcp::Server>& server,
                    const std::shared_ptr<conversation>& c);
  // Joins the conversation's call for the requester: the sentence for the agent.
  Result<std::string> joinCall(const Context& ctx, const std::shared_ptr<conversation>& c,
                               const std::string& requester);
  // Joins a call somebody started or invited the co-worker to, when that person may ask.
  void joinOnBehalf(const std::string& channel_id, const std::string& user_id,
                    const std::string& occasion);
  // Hands the transcript of an ended call to the channel's conversation.
  void writeUpCall(const std::string& channel_id, const std::string& requester,
                   const std::vector<CallLine>& lines);
  // Ends the current call, if any.
  void leaveCall(const std::string& reason);

  // Computer tasks: one at a time for the whole co-worker, each run by an operator session of
  // its own whose only tool is the computer.
  struct computerJob;
  // Starts a task for the conversation: the sentence for the agent and whether it is a refusal.
  std::pair<std::string, bool> launchComputer(const std::shared_ptr<conversation>& c,
                                              std::string_view task);
  // Stops the running task when it belongs to this channel: its text.
  std::optional<std::string> interruptComputer(const std::string& channel_id);
  // Ends the running task for shutdown and waits for it; no task starts afterwards.
  void stopComputer();
  void addComputerTools(const std::shared_ptr<mcp::Server>& server,
                        const std::shared_ptr<conversation>& c);

  // Mail (mail.cc): one look at the mailbox, queuing the letters not yet busy or given up; the
  // answer to one letter; the mail tools of a session.
  void sweep();
  void answerMail(const std::shared_ptr<conversation>& c, const mailbox::Message& m);
  void addMailTools(const std::shared_ptr<mcp::Server>& server,
                    const std::shared_ptr<conversation>& c);
  // Document comments (comments.cc). Only the comment task calls the sweep and the cursor's
  // methods.
  bool commentsOn() const;
  void sweepComments();
  std::string startCommentCursor();
  void advanceCommentCursor(const Context& ctx, const feedComment& fc);
  void answerComment(const std::shared_ptr<conversation>& c, const feedComment& fc);
  std::string commentSystemPrompt(const Context& ctx);

 private:
  struct Gate;
  explicit Responder(Options opts);
  void Run();
  void drain(const std::shared_ptr<conversation>& c);
  void answer(const std::shared_ptr<conversation>& c, const std::vector<turn>& batch);
  void answerChat(const std::shared_ptr<conversation>& c, const std::vector<turn>& batch);
  void answerOther(const std::shared_ptr<conversation>& c, const std::vector<turn>& batch);
  void addFeatureTools(const std::shared_ptr<mcp::Server>& server,
                       const std::shared_ptr<conversation>& c);
  void mailLoop();
  void commentLoop();
  void armIdle(const std::shared_ptr<conversation>& c);
  // Runs fn on a thread of the responder's own; false once Close has begun joining.
  bool Go(std::function<void()> fn);
  Result<> AcquireSlot();
  void ReleaseSlot();
  // Screen sharing during a computer task: offered in a two-member direct message only, to the
  // person the task is for.
  void offerScreen(const Context& ctx, const std::shared_ptr<computerJob>& job,
                   const hub::Channel& channel, const log::Logger& log);
  void withdrawScreen(const Context& ctx, const std::shared_ptr<computerJob>& job);
  void runComputer(const Context& tctx, const std::shared_ptr<computerJob>& job);
  struct operated;
  operated operate(const Context& tctx, const std::shared_ptr<computerJob>& job, screenFeed& feed,
                   const std::string& requester, const std::string& place);

  const Options opts_;
  const log::Logger log_;
  Clock& clock_;
  SecureRandom& random_;
  Context ctx_;  // ended by Close: ends slot waits, turns and posts
  CancelFunc cancel_;
  std::unique_ptr<approvals> approvals_;

  // Numbers the arrivals as Observe gets them, so a reply can be told from one written before
  // a request was posted.
  std::atomic<uint64_t> arrivals_{0};
  // The asks under way; Close waits for them after refusing every open request.
  std::mutex asks_mu_;
  std::condition_variable asks_cv_;
  int asks_ = 0;  // guarded by asks_mu_

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<conversation>> channels_;   // guarded by mu_
  std::map<std::string, std::weak_ptr<conversation>> byToken_;      // guarded by mu_
  std::map<std::string, std::shared_ptr<mcp::Server>> deskTokens_;  // guarded by mu_
  bool closed_ = false;                                             // guarded by mu_

  std::mutex slot_mu_;
  std::condition_variable slot_cv_;
  int slots_free_ = kSlots;  // guarded by slot_mu_

  BoundedQueue<std::pair<hub::Arrival, uint64_t>> inbox_{kInboxSize};  // with arrival numbers
  Slot<bool> mailNudge_;
  Slot<bool> commentNudge_;

  std::shared_ptr<Gate> gate_;  // lets idle timers reach the responder while it lives

  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;
  std::vector<Task> tasks_;    // guarded by tasks_mu_
  bool tasks_closed_ = false;  // guarded by tasks_mu_

  bool callsOn() const;
  Result<std::shared_ptr<liveCall>> startCall(const Context& ctx,
                                              const std::shared_ptr<conversation>& c,
                                              const std::string& requester);
  // The voice session of a call: its mind and what closes it.
  Result<std::pair<MindFunc, std::function<void()>>> voiceMind(const Context& ctx,
                                                               const hub::Channel& channel);

  // The call: cur is set while joining (without a call yet) and while in it.
  struct inCall {
    std::string channelID{};
    std::shared_ptr<liveCall> call{};
  };
  std::mutex callMu_;
  std::optional<inCall> cur_{};  // guarded by callMu_
  std::map<std::string, bool>
      seen_{};  // guarded by callMu_; whether each channel's call was active

  // The computer task slot; taken after mu_ is released, never together with it.
  std::mutex deskMu_;
  std::condition_variable deskIdle_;     // signalled when deskWG_ drops
  std::shared_ptr<computerJob> desk_{};  // guarded by deskMu_; the running task
  int deskWG_ = 0;                       // guarded by deskMu_; tasks not yet finished
  bool deskClosed_ = false;              // guarded by deskMu_; set by stopComputer

  // Set once the mailbox said it serves no mail to co-workers; never reset.
  std::atomic<bool> mailOff_{false};
  std::mutex mail_mu_;
  std::set<std::string> mailBusy_;        // guarded by mail_mu_; queued or being answered
  std::map<std::string, int> mailTries_;  // guarded by mail_mu_; failed attempts per letter

  // The comment cursor: the feed's time text sent as "since", its instant, and the ids of the
  // comments seen at that instant; with the ids queued in this run. Only the comment task
  // touches them.
  std::string commentCursor_{};
  TimePoint commentAt_{};
  std::set<std::string> commentSeen_{};
  std::set<std::string> commentQueued_{};

  std::unique_ptr<mcp::StreamableHandler> handler_;
  httpserver::Handler mcp_;
  std::thread run_;
  std::thread mail_;      // the mail loop, with a mailbox
  std::thread comments_;  // the comment loop, with a suite
};

// One conversation: a chat channel, or a mail sender or comment thread.
struct Responder::conversation {
  std::string channelID{};
  Kind kind = Kind::kChat;

  // Held while a session starts, so one conversation never starts two; taken before mu, and
  // never by the intake.
  std::mutex start;

  std::mutex mu;
  std::deque<turn> queue{};              // guarded by mu; oldest first
  bool running = false;                  // guarded by mu; a drain task owns the conversation
  std::shared_ptr<Session> session{};    // guarded by mu
  std::string resume{};                  // guarded by mu; the session id to resume
  std::string requester{};               // guarded by mu; e-mail of whom the running turn answers
  std::string requesterID{};             // guarded by mu; that person's user id, when known
  Standing standing = Standing::kOther;  // guarded by mu; the running turn's
  std::shared_ptr<Timer> idle{};         // guarded by mu

  // Guarded by the responder's mu_.
  std::string token{};
  std::shared_ptr<mcp::Server> server{};
};

}  // namespace vostrel::bridge::respond
