#pragma once
// The multi-account application core. App holds the accounts registry, one Client (an account's
// session) per account made on first use, the active account, the unread counts of the accounts
// that are not active, and the fan-out of every account's events to the App's own subscribers.
//
// Locks: App::mu_ guards the App's maps and is only ever held for short reads and writes; a
// Client's op_mu_ serialises the operations that change its session (held across their network
// calls), while its mu_ guards the session's fields and is held briefly. State never waits on
// an operation in progress, and no lock of one account is held while another account's events
// are delivered. Order: App::mu_, then Client::mu_, then the registry's lock; a Client never
// calls into the App with its own lock held.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"
#include "base/sync.h"
#include "desktop/internal/app/listeners.h"
#include "desktop/internal/shell/records.h"
#include "desktop/internal/shell/source.h"
#include "desktop/internal/zavauth/zavauth.h"

namespace vostrel::accounts {
class Registry;
}
namespace vostrel::chatapi {
class Client;
struct Channel;
struct Login;
struct HistoryChunk;
struct OwnHistorySyncRequest;
}  // namespace vostrel::chatapi
namespace vostrel::crypto {
struct Address;
}
namespace vostrel::store {
class DB;
class History;
struct Account;
struct StoredMessage;
}  // namespace vostrel::store
namespace vostrel::messaging {
struct Message;
struct UndecryptableError;
class Client;
}  // namespace vostrel::messaging
namespace vostrel::payload {
struct Attachment;
struct Content;
struct Control;
}  // namespace vostrel::payload

namespace vostrel::app {

struct BackupStatuses;  // backups.h
struct BackupOverview;  // backups.h

// Single sign-on settings; sign-on is offered when ClientID is set.
using ZavConfig = zavauth::Config;

struct Config {
  std::string Root{};              // data directory; empty: the user's config dir + "chat"
  std::string DBPath{};            // a database file to adopt as an account; empty: none
  std::string DefaultServerURL{};  // chat server for an account that has none yet
  std::string DeviceName{};        // empty: "desktop"
  int PreKeyTopUp = 0;             // 0: 50
  // The largest sealed attachment that a download accepts, whatever size its record claims.
  // 0: kDefaultMaxAttachmentBytes.
  int64_t MaxAttachmentBytes = 0;
  ZavConfig Zav{};
  // Device linking: how often a new device polls its link (0: 1 s), how often the tasks that
  // follow a link serve or collect history (0: 5 s), and how long they live (0: 5 minutes).
  Duration LinkPollInterval{};
  Duration LinkTaskInterval{};
  Duration LinkTaskLifetime{};
};

// The chat server's upload limit for one sealed attachment (100 MiB).
inline constexpr int64_t kDefaultMaxAttachmentBytes = int64_t{100} << 20;
// A device link as the front end shows it (its code drawn from URI).
struct LinkTicket {
  std::string LinkID{};
  std::string Secret{};
  std::string URI{};
  std::string ExpiresAt{};  // RFC 3339, UTC
};

// A link as the approving device sees it.
struct LinkRequest {
  int16_t Status = 0;
  std::string Name{};
  std::string Platform{};
  std::string Fingerprint{};
  bool Claimed = false;
};

// What importing a delivered history bundle added, with the error that ended it (the messages
// of the chunks before the error stay added).
struct Imported {
  int64_t added = 0;
  Result<> err{};
};

// The name of a platform number ("platform 9" for an unknown one).
std::string platformName(int16_t platform);

// Where an account stands; the front end picks its screen by it.
using Stage = std::string;
inline const Stage kStageLocked = "locked";
inline const Stage kStageReady = "ready";
inline const Stage kStageAwaitingCode = "awaiting-code";
inline const Stage kStageSignedOut = "signed-out";

struct AccountState {
  std::string ID{};
  std::string Label{};
  std::string Initials{};
  std::string Email{};
  std::string ServerURL{};
  app::Stage Stage{kStageLocked};
  bool Connected = false;
  int64_t Unread = 0;
  bool Active = false;

  friend bool operator==(const AccountState&, const AccountState&) = default;
};

struct State {
  std::vector<AccountState> Accounts{};
  std::string ActiveID{};
  app::Stage Stage{kStageLocked};
  std::string Email{};
  std::string ServerURL{};
  bool Connected = false;
  bool Preview = false;
  bool HasAccount = false;
};

// An operation's state after it ran, with its error (the state is there on failure too).
struct Outcome {
  State state{};
  Result<> err{};
};

// The shared refusal of every operation that needs a signed-in session.
const Error& ErrNotSignedIn();

// Up to two capitals: the first character of each of the name's first two words (words split at
// white space, ".", "_" and "-"; an e-mail address counts up to its "@"); "?" when none can be
// formed. Defined with the other naming rules in convert.cc.
std::string initials(std::string_view name);

// Checks whether an identity is held by another account; set by the App.
using HeldElsewhereFunc = std::function<Result<>(std::string_view server, std::string_view user_id,
                                                 std::string_view email)>;

// Seams for tests: a step that fails on purpose.
struct ClientHooks {
  std::function<Result<>()> BeforeSaveAccount{};
  // Runs inside the receive transaction after a message is archived, before its control is
  // applied; an error rolls the transaction back.
  std::function<Result<>()> BeforeApplyControl{};
  // The backup engine's clock (the system clock when unset).
  std::function<TimePoint()> BackupNow{};
};

// One account's session: its encrypted store, its chat-server API client, its Signal and
// messaging engines, the sign-in in progress and the subscribers to its events.
class Client {
 public:
  // cfg.DBPath is this account's database; `id` its registry id.
  static Result<std::unique_ptr<Client>> New(Config cfg, std::string id,
                                             HeldElsewhereFunc held_elsewhere = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  app::State State(const Context& ctx);
  Outcome Unlock(const Context& ctx, const Secret& passphrase);
  Outcome StartSignIn(const Context& ctx, std::string_view server_url, std::string_view email);
  Outcome CompleteSignIn(const Context& ctx, std::string_view code);
  Outcome SignInWithZav(const Context& ctx, std::string_view server_url);
  app::State CancelSignIn(const Context& ctx);
  Outcome SignOut(const Context& ctx);
  // Stops the session and closes the store (stage "locked"). Idempotent.
  Result<> Close();
  // Stops the session, deletes this device on the server when signed in (failure logged with
  // `log_what`), and closes the store.
  Result<> Retire(const Context& ctx, std::string_view log_what);

  // The API client while signed in, else null.
  std::shared_ptr<chatapi::Client> API();
  std::string userID();
  const std::string& id() const { return id_; }

  // The model of the account (workspaces, channels, members) and one page of a channel's
  // archive. "before" is RFC 3339; a fraction of a second is honoured.
  Result<shell::Snapshot> Snapshot(const Context& ctx);
  Result<std::vector<shell::Message>> History(const Context& ctx, std::string_view channel_id,
                                              std::string_view before, int64_t limit);

  // What the account sends into a conversation (send.cc). Channel ids are canonical UUIDs;
  // messages named by a client id are looked up within their channel. A send that reaches some
  // but not all member devices is archived and returned marked PartialDelivery.
  Result<shell::Message> Send(const Context& ctx, std::string_view channel_id,
                              std::string_view text, const std::vector<shell::OutgoingFile>& files,
                              const shell::SendOptions& options);
  Result<shell::Message> ForwardMessage(const Context& ctx, std::string_view channel_id,
                                        std::string_view client_id,
                                        std::string_view target_channel_id);
  // React and DeleteMessage change the local history only once the control went out, so a
  // failed send leaves nothing that the others never see.
  Result<> React(const Context& ctx, std::string_view channel_id, std::string_view client_id,
                 std::string_view emoji, bool add);
  Result<> DeleteMessage(const Context& ctx, std::string_view channel_id,
                         std::string_view client_id);
  Result<> LogCall(const Context& ctx, std::string_view channel_id,
                   const shell::CallRecord& record);
  // Sends a screen-sharing request (never archived); returns its request id.
  Result<std::string> Screen(const Context& ctx, std::string_view channel_id,
                             std::string_view action);
  // Sends a control message, archives it and publishes it to the listeners (nothing is published
  // when archiving failed; the message comes back with that error).
  Result<shell::Message> sendControlMessage(const Context& ctx, std::string_view channel_id,
                                            const payload::Control& control);
  Result<> sendControl(const Context& ctx, std::string_view channel_id,
                       const payload::Control& control);

  // Attachments (attachments.cc). `upload` seals one file, stores it through an upload form and
  // returns its record (with the preview when it is small enough); it runs without any lock.
  Result<payload::Attachment> upload(const Context& ctx, const chatapi::Client& api,
                                     const shell::OutgoingFile& file);
  // Downloads, checks and opens one attachment of an archived message (by the message's row id
  // and the attachment's storage key). The download is bounded by the recorded size and by
  // Config::MaxAttachmentBytes and goes to a temporary file, never wholly into memory.
  Result<shell::File> Attachment(const Context& ctx, std::string_view message_id,
                                 std::string_view attachment_id);

  // Channels, direct messages, customers, invitations and members (channels.cc). Workspace,
  // channel, customer and user ids are checked to be canonical UUIDs before they reach the
  // server.
  Result<shell::Channel> CreateChannel(const Context& ctx, std::string_view workspace_id,
                                       std::string_view name, std::string_view topic,
                                       bool is_private, const std::vector<std::string>& member_ids,
                                       std::string_view customer_id);
  // The direct message with that person, found or created.
  Result<shell::Channel> CreateDM(const Context& ctx, std::string_view workspace_id,
                                  std::string_view user_id);
  Result<shell::Customer> CreateCustomer(const Context& ctx, std::string_view workspace_id,
                                         std::string_view name);
  Result<std::vector<shell::Channel>> BrowseChannels(const Context& ctx,
                                                     std::string_view workspace_id);
  // Joins and announces the join to the channel (an announcement that fails is ignored).
  Result<shell::Channel> JoinChannel(const Context& ctx, std::string_view channel_id);
  // Deletes the channel on the server, then its cached record and archived messages.
  Result<> DeleteChannel(const Context& ctx, std::string_view channel_id);
  Result<shell::Workspace> AcceptInvite(const Context& ctx, std::string_view token);
  Result<shell::Workspace> JoinByLink(const Context& ctx, std::string_view link);
  // One line naming where the link leads.
  Result<std::string> PreviewJoinLink(const Context& ctx, std::string_view link);
  Result<std::vector<shell::User>> Members(const Context& ctx, std::string_view workspace_id);
  Result<std::vector<shell::User>> ChannelMembers(const Context& ctx, std::string_view channel_id);
  // Mutes a channel of the last snapshot on this device only.
  Result<shell::Channel> SetMuted(const Context& ctx, std::string_view channel_id, bool muted);

  // Records a deletion of the message with that client id in that conversation; when the
  // deleter wrote it, its stored body keeps only the client id and the thread parent.
  Result<> applyDeletion(const Context& ctx, store::History& history, std::string_view channel_id,
                         std::string_view target, std::string_view deleter, TimePoint at);
  // Hands a message to the listeners with this account's id set.
  void publish(shell::Message m);
  // The user with the last known presence filled in (unchanged when none is known).
  shell::User stampPresence(shell::User u);

  shell::CancelFunc Subscribe(std::function<void(const shell::Message&)> fn);
  shell::CancelFunc SubscribePresence(std::function<void(const shell::PresenceUpdate&)> fn);
  shell::CancelFunc SubscribeHuddles(std::function<void(const shell::HuddleUpdate&)> fn);

  // The messaging engine, for the send operations (null unless the session runs).
  std::shared_ptr<messaging::Client> Messaging();
  // How many times a messaging run was started by this Client.
  int runsStarted();

  void SetHooksForTest(ClientHooks hooks);

  // Organisation backups (backups.cc). Each operation builds the account's backup engine for the
  // workspace; "You are not signed in." without a session.
  // What the settings view lists for the workspace. A failure to build the engine or to read the
  // status is returned; a list that cannot be fetched stays empty.
  Result<app::BackupOverview> BackupOverview(const Context& ctx, std::string_view workspace_id);
  // Turns backups on; returns the recovery code, the only copy, and kicks the backup loop.
  Result<std::string> EnableBackups(const Context& ctx, std::string_view workspace_id,
                                    int32_t retention_days, bool include_files);
  Result<> SetBackupSettings(const Context& ctx, std::string_view workspace_id,
                             int32_t retention_days, bool include_files);
  // Registers this device's sealing key when needed, then asks to become a key holder.
  Result<> RequestBackupKey(const Context& ctx, std::string_view workspace_id);
  // Approves (or rejects) the waiting key-holder request with exactly that id.
  Result<> ApproveBackupKey(const Context& ctx, std::string_view workspace_id,
                            std::string_view request_id);
  Result<> RejectBackupKey(const Context& ctx, std::string_view workspace_id,
                           std::string_view request_id);
  Result<> AdoptBackupRecoveryCode(const Context& ctx, std::string_view workspace_id,
                                   std::string_view code);
  // Rotates the organisation key; returns the new recovery code.
  Result<std::string> RotateBackupKey(const Context& ctx, std::string_view workspace_id);
  // Registers this device's sealing key when needed, then asks for this member's history.
  Result<> RequestHistoryRestore(const Context& ctx, std::string_view workspace_id);
  // Grants the waiting restore request with exactly that id; returns the segments granted.
  Result<int> GrantHistoryRestore(const Context& ctx, std::string_view workspace_id,
                                  std::string_view request_id);
  Result<> RejectHistoryRestore(const Context& ctx, std::string_view workspace_id,
                                std::string_view request_id);
  Result<> HoldBackup(const Context& ctx, std::string_view workspace_id,
                      std::string_view member_user_id, bool hold, std::string_view reason);
  // Writes a member's whole backup as backup.json and transcript.html into a new folder under
  // `folder` (the Downloads folder of the user's home when empty); returns the new folder.
  Result<std::string> ExportMemberBackup(const Context& ctx, std::string_view workspace_id,
                                         std::string_view member_user_id, std::string_view folder);
  // One pass of the backup loop over every workspace of the account.
  void runBackups(const Context& ctx);
  // Asks the backup loop for a pass now; dropped when one is already asked for.
  void kickBackups();
  // Puts each workspace's backup notice onto the snapshot's workspaces.
  void stampBackups(const Context& ctx, std::vector<shell::Workspace>& workspaces);
  // Device linking (devicelink.cc). The approver side needs a running session; the new-device
  // side an unlocked store without an account.
  Result<LinkTicket> OpenDeviceLink(const Context& ctx);
  Result<LinkRequest> PendingDeviceLink(const Context& ctx, std::string_view link_id,
                                        std::string_view secret);
  // Signs an attestation of the claimed device with this account's identity key and approves
  // it; then serves that device's history requests in the background for a while.
  Result<uint32_t> ApproveDeviceLink(const Context& ctx, std::string_view link_id,
                                     std::string_view secret, std::string_view device_name);
  Result<> RejectDeviceLink(const Context& ctx, std::string_view link_id, std::string_view secret);
  Result<LinkTicket> StartLinkSignIn(const Context& ctx, std::string_view server_url);
  // Waits for the link's decision, then saves the account and starts the session; afterwards
  // collects history from the other devices in the background for a while.
  Outcome CompleteLinkSignIn(const Context& ctx);
  app::State CancelLinkSignIn(const Context& ctx);
  // Files a history request in every channel; the number filed.
  Result<int64_t> RequestFullHistorySync(const Context& ctx);
  // Answers the history requests of this account's other devices; the number answered.
  Result<int64_t> ServeOwnHistorySyncRequests(const Context& ctx);

  // History sync between devices (historysync.cc).
  Result<shell::Message> RequestHistorySync(const Context& ctx, std::string_view channel_id);
  Result<shell::Message> OfferHistorySync(const Context& ctx, std::string_view channel_id,
                                          std::string_view request_id);
  Result<shell::Message> DeclineHistorySync(const Context& ctx, std::string_view channel_id,
                                            std::string_view request_id);
  // Imports a delivered bundle and acknowledges the chunks taken. Imports are serialised, and a
  // message whose client id this channel already holds is skipped, so a bundle fetched twice
  // adds nothing twice.
  Imported AcceptHistorySync(const Context& ctx, std::string_view channel_id,
                             std::string_view request_id);

  // Who shared an imported message ("user.device"), empty for one this device received itself.
  Result<std::string> sharedBy(const Context& ctx, std::string_view row_id);

 private:
  struct Pending;
  struct Session;
  Client(Config cfg, std::string id, HeldElsewhereFunc held_elsewhere);

  app::State state();  // mu_ held
  void DropPending();
  bool connected();  // no lock held
  Result<> checkNotHeld(std::string_view server, std::string_view user_id, std::string_view email);
  Result<> registerDevice(const Context& ctx, const std::string& server_url,
                          const std::string& email, const chatapi::Login& login);
  Result<> start(const Context& ctx, const store::Account& account);  // op_mu_ held
  Result<> uploadKeysIfPending(const Context& ctx, const store::Account& account, Session& s);
  void stopSession();                                                  // op_mu_ held
  Result<> unregister(const Context& ctx, std::string_view log_what);  // op_mu_ held
  friend struct ClientTestPeer;  // tests drive the receive callbacks without a server
  Result<> onMessage(const Context& ctx, const messaging::Message& m);
  void onUndecryptable(const Context& ctx, const messaging::UndecryptableError& u);
  void onHuddleChanged(const Context& ctx, const Bytes& channel_id, bool active,
                       const std::vector<std::string>& identities);
  Result<> applyControl(const Context& ctx, store::History& history, std::string_view channel_id,
                        std::string_view sender, const std::optional<payload::Control>& control,
                        TimePoint at);
  shell::Message toShell(const store::StoredMessage& row) const;
  void presenceLoop(const Context& ctx);
  void backupLoop(const Context& ctx);
  // A workspace's backup engine, built fresh for each use (backups.cc).
  struct BackupEngine;
  Result<std::unique_ptr<BackupEngine>> backupDevice(const Context& ctx,
                                                     std::string_view workspace_id);
  // Signs with the session's identity key, keeping the session's engine alive while it is held;
  // empty without a running session.
  std::function<Result<Bytes>(const Context&, std::span<const uint8_t>)> identitySigner();
  void refreshPresence(const Context& ctx);
  Result<std::vector<shell::Message>> fold(const Context& ctx, store::History& history,
                                           std::string_view channel_id,
                                           const std::vector<store::StoredMessage>& rows) const;
  std::string dmName(const Context& ctx, chatapi::Client& api, const std::string& channel_id,
                     const std::string& own_user_id,
                     const std::map<std::string, shell::User>& members);
  std::pair<Context, CancelFunc> opContext(const Context& ctx);
  struct Sender;  // the session fields a send needs, copied under mu_
  struct Sent;    // an archived send: its row, whether it was partial, the archive's result
  Result<Sender> sender(bool need_messaging);
  Result<Sent> sendAndArchive(const Context& ctx, const Sender& s, std::string_view channel_id,
                              payload::Content content);
  struct ServerSession {
    std::shared_ptr<chatapi::Client> api;
    std::string user_id;  // empty unless the account record was there
  };
  Result<ServerSession> serverSession(bool need_account);
  // The channel as the front end shows it, put into channels_ (`name` replaces the server's).
  shell::Channel cacheChannel(const chatapi::Channel& c, bool with_customer, std::string name = {});
  Result<std::optional<chatapi::Channel>> findDM(const Context& ctx, chatapi::Client& api,
                                                 std::string_view workspace_id,
                                                 std::string_view own, std::string_view other);
  Result<std::vector<shell::User>> listMembers(const Context& ctx, std::string_view id,
                                               bool channel);
  Result<shell::Message> sendPayload(const Context& ctx, std::string_view channel_id,
                                     payload::Content content);

  // Device linking and history sync.
  struct PendingLink;
  struct SyncSession;  // the session fields the history calls need, copied under mu_
  Result<SyncSession> syncSession();
  Result<std::map<std::string, std::string>> requestHistoryEverywhere(const Context& ctx);
  Result<std::vector<std::string>> allChannelIDs(const Context& ctx, chatapi::Client& api);
  // Cuts the channel's shareable history into sealed chunks for one device. With `identity`
  // set, the chunks are made only when the session used to seal them is with that identity key.
  Result<std::vector<chatapi::HistoryChunk>> sealHistory(const Context& ctx, const SyncSession& s,
                                                         std::string_view channel_id,
                                                         const crypto::Address& to,
                                                         const Bytes* identity, int64_t* total);
  Result<> serveOwnRequest(const Context& ctx, const SyncSession& s,
                           const chatapi::OwnHistorySyncRequest& request, const Bytes* identity);
  void serveLinkedDevice(const Context& ctx, uint32_t device_id, Bytes identity);
  void collectHistoryAfterLink(const Context& ctx);
  Result<crypto::Address> bundleSender(const Context& ctx, std::string_view channel_id,
                                       std::string_view request_id);
  // Starts a background task owned by this Client; stopTasks cancels and joins them all.
  void startTask(std::function<void(const Context&)> fn);
  void stopTasks();
  Duration linkInterval() const;
  Duration linkLifetime() const;
  // Signs with this account's identity key (the running session's Signal engine).
  Result<Bytes> signWithIdentity(const Context& ctx, std::span<const uint8_t> message);
  // Has the next start generate pre-keys and upload them with the replace-all flag.
  Result<> markKeysPending(const Context& ctx, store::DB& db);

  const Config cfg_;
  const std::string id_;
  const HeldElsewhereFunc held_elsewhere_;

  std::mutex op_mu_;  // serialises Unlock, the sign-in steps, SignOut, Close and Retire

  std::mutex mu_;  // guards every field below except the listener sets, which lock themselves
  std::shared_ptr<store::DB> db_;  // shared so a read in progress outlives Close safely
  std::shared_ptr<chatapi::Client> api_;
  std::unique_ptr<store::Account> acct_;  // set once the session runs
  std::unique_ptr<Pending> pending_;
  std::shared_ptr<PendingLink> link_;  // a link sign-in in progress
  std::shared_ptr<Session> session_;
  std::thread run_;           // the messaging run; joined by stopSession
  std::thread presence_run_;  // the presence loop; joined by stopSession
  CancelFunc stop_presence_;
  std::thread backup_run_;  // the backup loop; joined by stopSession
  CancelFunc stop_backups_;
  // The last backup status of each workspace, replaced whole by a pass that read them all.
  std::shared_ptr<const BackupStatuses> backup_statuses_;
  CancelFunc life_cancel_;  // ends the operation in progress when the Client closes
  Context life_;
  int runs_started_ = 0;
  ClientHooks hooks_;
  std::map<std::string, std::string> presence_;        // user id -> presence word
  std::map<std::string, shell::User> members_;         // by user id, as last shown
  std::map<std::string, shell::Channel> channels_;     // by channel id, as last shown
  std::map<std::string, std::string> customer_names_;  // customer id -> name

  // Each set has its own lock; listeners are called with no lock held.
  Listeners<shell::Message> subs_;
  Listeners<shell::PresenceUpdate> presence_subs_;
  Listeners<shell::HuddleUpdate> huddle_subs_;

  // The backup loop's kick: one pending signal at most; locks itself.
  Slot<bool> backup_kick_;
  std::mutex import_mu_;  // serialises history imports (fetch, import, acknowledge)

  std::mutex tasks_mu_;             // guards tasks_, tasks_ctx_ and stop_tasks_
  std::vector<std::thread> tasks_;  // serving and collecting after a link
  Context tasks_ctx_;
  CancelFunc stop_tasks_;
};

class App : public shell::Source {
 public:
  static Result<std::unique_ptr<App>> New(Config cfg);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const std::string& Root() const { return cfg_.Root; }
  std::string ServerURL(std::string_view fallback);
  bool ZavEnabled() const { return !cfg_.Zav.ClientID.empty(); }
  std::shared_ptr<chatapi::Client> API();
  app::State State(const Context& ctx);
  Result<> Close();

  Outcome AddAccount(const Context& ctx);
  Outcome SwitchAccount(const Context& ctx, std::string_view id);
  Outcome RemoveAccount(const Context& ctx, std::string_view id);
  Outcome RenameAccount(const Context& ctx, std::string_view id, std::string_view label);

  Outcome Unlock(const Context& ctx, const Secret& passphrase);
  Outcome StartSignIn(const Context& ctx, std::string_view server_url, std::string_view email);
  Outcome CompleteSignIn(const Context& ctx, std::string_view code);
  Outcome SignInWithZav(const Context& ctx, std::string_view server_url);
  Outcome CancelSignIn(const Context& ctx);
  Outcome SignOut(const Context& ctx);
  // Link sign-in of the active account; a completed one is recorded in the registry.
  Result<LinkTicket> StartLinkSignIn(const Context& ctx, std::string_view server_url);
  Outcome CompleteLinkSignIn(const Context& ctx);
  Outcome CancelLinkSignIn(const Context& ctx);

  // The active account's session, made on first use.
  Result<std::shared_ptr<Client>> ActiveClient();

  // Source.
  Result<shell::File> Attachment(const Context& ctx, std::string_view message_id,
                                 std::string_view attachment_id) override;
  Result<> DeleteMessage(const Context& ctx, std::string_view channel_id,
                         std::string_view client_id) override;
  Result<shell::Message> ForwardMessage(const Context& ctx, std::string_view channel_id,
                                        std::string_view client_id,
                                        std::string_view target_channel_id) override;
  Result<std::vector<shell::Message>> History(const Context& ctx, std::string_view channel_id,
                                              std::string_view before, int64_t limit) override;
  Result<> LogCall(const Context& ctx, std::string_view channel_id,
                   const shell::CallRecord& record) override;
  Result<> React(const Context& ctx, std::string_view channel_id, std::string_view client_id,
                 std::string_view emoji, bool add) override;
  Result<std::string> Screen(const Context& ctx, std::string_view channel_id,
                             std::string_view action) override;
  Result<shell::Message> Send(const Context& ctx, std::string_view channel_id,
                              std::string_view text, const std::vector<shell::OutgoingFile>& files,
                              const shell::SendOptions& options) override;
  Result<shell::Channel> SetMuted(const Context& ctx, std::string_view channel_id,
                                  bool muted) override;
  Result<shell::Snapshot> Snapshot(const Context& ctx) override;
  shell::CancelFunc Subscribe(std::function<void(const shell::Message&)> fn) override;
  shell::CancelFunc SubscribeHuddles(std::function<void(const shell::HuddleUpdate&)> fn) override;
  shell::CancelFunc SubscribePresence(
      std::function<void(const shell::PresenceUpdate&)> fn) override;

 private:
  friend struct AppTestPeer;  // tests publish events as a Client would
  App(Config cfg, std::unique_ptr<accounts::Registry> reg);

  Result<std::shared_ptr<Client>> client(const std::string& id);  // mu_ held
  Result<> heldElsewhere(const std::string& skip, std::string_view server, std::string_view user_id,
                         std::string_view email);
  Result<std::shared_ptr<Client>> forConversation();
  Outcome session(const Context& ctx, const std::function<Outcome(Client&)>& step);
  void remember(const Context& ctx, const std::string& id, const std::shared_ptr<Client>& c);
  app::State state(const Context& ctx);  // takes mu_ briefly; never while holding it
  void publish(const shell::Message& m);
  void publishPresence(const shell::PresenceUpdate& p);
  void publishHuddle(const shell::HuddleUpdate& h);

  Config cfg_;
  std::unique_ptr<accounts::Registry> reg_;

  std::mutex mu_;  // guards every field below except the listener sets, which lock themselves
  std::map<std::string, std::shared_ptr<Client>> clients_;
  std::map<std::string, std::function<void()>> cancels_;
  std::map<std::string, int64_t> unread_;
  std::string active_;

  // Each set has its own lock; listeners are called with no lock held.
  Listeners<shell::Message> subs_;
  Listeners<shell::PresenceUpdate> presence_subs_;
  Listeners<shell::HuddleUpdate> huddle_subs_;
};

// The token of a pasted join link: trimmed, cut before "?" or "#", trailing "/" removed, then
// what follows the last "/" (the whole text when there is none).
std::string joinLinkToken(std::string_view text);

// The user's configuration directory joined with "chat", created 0700.
Result<std::string> defaultRoot();

}  // namespace vostrel::app
