#pragma once
// The chat server's HTTP API client. One Client per account: built with New, switched to
// bootstrap or device tokens before it is handed to other tasks, then safe to call from several
// tasks at once. Every call is one HTTP request (JSON body or none, bearer token, JSON answer or
// an empty one); a refused request is an Error record found with As<chatapi::Error>(err).
//
// Identifiers passed to the methods are placed into request paths escaped as one path segment;
// an empty identifier, "." and ".." are refused before anything is sent. Presigned transfer
// addresses are fetched over http and https only and never appear with their query in errors.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"
#include "base/result.h"
#include "client/chatapi/device_key.h"
#include "client/chatapi/records.h"
#include "client/crypto/crypto.h"

namespace vostrel::chatapi {

// A request that reached the server and was answered outside 200..299.
struct Error {
  int Status = 0;
  std::string Message;  // the server's message (see errorBody)
  std::string Path;     // "GET /v1/me", or a fixed description for object transfers
  std::string Reason;   // the JSON body's reason code; empty when there was none

  // "chatapi: <Path>: <Status> <Message>".
  std::string Text() const;
  // The error value that carries this record.
  vostrel::Error ToError() const;
};

// The detail of a request that got no answer at all; found with As<TransportError>.
using TransportError = http::TransportError;

// WaitForLink: the link was refused or no longer exists.
inline const vostrel::Error ErrLinkNotApproved =
    vostrel::Error::Sentinel("chatapi: device link was not approved");

using Headers = std::map<std::string, std::string>;

class Client {
 public:
  // A client for the server at `server_url` (every trailing "/" removed), with no token.
  static std::unique_ptr<Client> New(std::string_view server_url);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return base_url_; }

  // From now on every request carries exactly this token.
  void UseBootstrapToken(std::string jwt);
  // From now on every request carries a new device token signed by `key`.
  void Authenticate(const DeviceKey& key, std::string user_id, uint32_t device_id);
  // How long a transfer of stored bytes (an attachment or backup object) may go without moving a
  // byte before it is given up: a storage host that takes the connection and never answers would
  // otherwise hold the caller forever. kTransferStallTimeout unless set.
  static constexpr Duration kTransferStallTimeout = std::chrono::seconds(60);
  void SetTransferStallTimeout(Duration timeout) { transfer_stall_ = timeout; }

  // --- Transport
  // ---------------------------------------------------------------------------------- One JSON
  // call: `body` (or none) as the request, the answer decoded into `result` (or read and discarded
  // when null, or when the status is 204).
  Result<> doWithHeaders(const Context& ctx, std::string_view method, std::string_view path,
                         const json::OrderedJson* body, json::Json* result,
                         const Headers* extra) const;
  Result<> Do(const Context& ctx, std::string_view method, std::string_view path,
              const json::OrderedJson* body, json::Json* result) const;

  // --- Sign-in, devices, keys -------------------------------------------------------------------
  Result<std::string> StartEmailLogin(const Context& ctx, std::string_view email) const;
  Result<Login> CompleteEmailLogin(const Context& ctx, std::string_view verification_id,
                                   std::string_view code) const;
  Result<Login> ExchangeIdentity(const Context& ctx, std::string_view identity_token) const;
  Result<Account> Me(const Context& ctx) const;
  Result<uint32_t> RegisterDevice(const Context& ctx, const DeviceKey& key,
                                  uint32_t registration_id, int16_t platform, std::string_view name,
                                  std::string_view app_version) const;
  Result<> DeleteDevice(const Context& ctx, uint32_t device_id) const;
  Result<> UploadKeys(const Context& ctx, const crypto::PublishedPreKeys& keys,
                      bool replace_all) const;
  Result<> TopUpOneTimePreKeys(const Context& ctx, const std::vector<crypto::PreKey>& keys) const;
  Result<> TopUpKyberPreKeys(const Context& ctx,
                             const std::vector<crypto::KyberPreKey>& keys) const;
  Result<std::vector<uint32_t>> ListRecipientDevices(const Context& ctx,
                                                     std::string_view user_id) const;
  Result<crypto::PreKeyBundle> FetchPreKeyBundle(const Context& ctx, std::string_view user_id,
                                                 uint32_t device_id) const;

  // --- Workspaces -------------------------------------------------------------------------------
  Result<Workspace> CreateWorkspace(const Context& ctx, std::string_view name,
                                    std::string_view slug) const;
  Result<std::vector<Workspace>> ListWorkspaces(const Context& ctx) const;
  Result<std::vector<Member>> ListWorkspaceMembers(const Context& ctx,
                                                   std::string_view workspace_id) const;
  Result<std::vector<Presence>> ListWorkspacePresence(const Context& ctx,
                                                      std::string_view workspace_id) const;
  Result<Invite> InviteToWorkspace(const Context& ctx, std::string_view workspace_id,
                                   std::string_view email, int16_t role, int16_t affiliation) const;
  Result<Invite> InviteGuest(const Context& ctx, std::string_view workspace_id,
                             std::string_view email, std::string_view customer_id) const;
  Result<std::vector<Customer>> ListCustomers(const Context& ctx,
                                              std::string_view workspace_id) const;
  Result<Customer> CreateCustomer(const Context& ctx, std::string_view workspace_id,
                                  std::string_view name) const;
  Result<JoinLink> CreateJoinLink(const Context& ctx, std::string_view workspace_id,
                                  std::string_view customer_id, std::string_view label,
                                  int32_t max_uses, int32_t expires_in_days) const;
  Result<std::vector<JoinLink>> ListJoinLinks(const Context& ctx,
                                              std::string_view workspace_id) const;
  Result<> RevokeJoinLink(const Context& ctx, std::string_view workspace_id,
                          std::string_view link_id) const;
  Result<JoinLinkPreview> PreviewJoinLink(const Context& ctx, std::string_view token) const;
  Result<Workspace> RedeemJoinLink(const Context& ctx, std::string_view token) const;
  Result<Member> PromoteWorkspaceMember(const Context& ctx, std::string_view workspace_id,
                                        std::string_view user_id) const;
  Result<Workspace> AcceptInvite(const Context& ctx, std::string_view token) const;

  // --- Channels, huddles, history sync --------------------------------------------------------
  Result<Channel> CreateChannel(const Context& ctx, std::string_view workspace_id, int16_t kind,
                                std::string_view name, std::string_view topic,
                                const std::optional<std::vector<std::string>>& members,
                                std::string_view customer_id) const;
  Result<std::vector<Channel>> ListChannels(const Context& ctx,
                                            std::string_view workspace_id) const;
  Result<std::vector<Channel>> BrowseChannels(const Context& ctx,
                                              std::string_view workspace_id) const;
  Result<Channel> JoinChannel(const Context& ctx, std::string_view channel_id) const;
  Result<> DeleteChannel(const Context& ctx, std::string_view channel_id) const;
  Result<Channel> GetChannel(const Context& ctx, std::string_view channel_id) const;
  Result<std::vector<Member>> ListChannelMembers(const Context& ctx,
                                                 std::string_view channel_id) const;
  Result<std::vector<MemberDevice>> ListChannelMemberDevices(const Context& ctx,
                                                             std::string_view channel_id) const;
  Result<HuddleGrant> HuddleToken(const Context& ctx, std::string_view channel_id) const;
  Result<> InviteToHuddle(const Context& ctx, std::string_view channel_id,
                          std::string_view user_id) const;
  Result<> PutChannelKeyEnvelopes(const Context& ctx, std::string_view channel_id, int32_t epoch,
                                  const std::vector<KeyEnvelope>& envelopes) const;
  Result<std::vector<EpochKey>> GetChannelKeyEnvelopes(const Context& ctx,
                                                       std::string_view channel_id) const;
  Result<std::string> RequestHistorySync(const Context& ctx, std::string_view channel_id,
                                         std::string_view since, int32_t limit) const;
  Result<std::vector<HistorySyncRequest>> ListHistorySyncRequests(
      const Context& ctx, std::string_view channel_id) const;
  Result<> ApproveHistorySync(const Context& ctx, std::string_view channel_id,
                              std::string_view request_id,
                              const std::vector<HistoryChunk>& chunks) const;
  Result<> RejectHistorySync(const Context& ctx, std::string_view channel_id,
                             std::string_view request_id) const;
  Result<HistoryBundle> FetchHistorySyncBundle(const Context& ctx, std::string_view channel_id,
                                               std::string_view request_id) const;
  Result<int64_t> AckHistorySyncBundle(const Context& ctx, std::string_view channel_id,
                                       std::string_view request_id,
                                       const std::vector<int32_t>& seqs) const;
  Result<std::vector<OwnHistorySyncRequest>> ListOwnHistorySyncRequests(const Context& ctx) const;

  // --- Attachments ----------------------------------------------------------------------------
  Result<UploadForm> RequestUploadForm(const Context& ctx, int64_t upload_length) const;
  Result<> UploadAttachment(const Context& ctx, const UploadForm& form,
                            std::span<const uint8_t> sealed) const;
  Result<Bytes> DownloadAttachment(const Context& ctx, std::string_view cdn_key,
                                   int64_t max_size) const;
  // DownloadAttachment that hands the bytes to `sink` as they arrive instead of keeping them, and
  // returns how many there were. A body that runs past `max_size` ends the transfer as soon as
  // it does (nothing past the limit reaches the sink); a sink error ends it and is returned
  // unchanged.
  Result<int64_t> StreamAttachment(const Context& ctx, std::string_view cdn_key, int64_t max_size,
                                   const std::function<Result<>(std::string_view)>& sink) const;

  // --- Backups --------------------------------------------------------------------------------
  Result<chatapi::BackupStatus> BackupStatus(const Context& ctx,
                                             std::string_view workspace_id) const;
  Result<> PutSealingKey(const Context& ctx, std::span<const uint8_t> public_key,
                         std::span<const uint8_t> signature) const;
  Result<> EnableBackups(const Context& ctx, std::string_view workspace_id,
                         const EnableBackupsRequest& request) const;
  Result<> UpdateBackupSettings(const Context& ctx, std::string_view workspace_id,
                                int32_t retention_days, bool include_files) const;
  Result<std::vector<BackupWrap>> MyBackupWraps(const Context& ctx,
                                                std::string_view workspace_id) const;
  Result<> PutMyBackupWrap(const Context& ctx, std::string_view workspace_id,
                           const BackupWrap& wrap) const;
  Result<> RequestKeyHolder(const Context& ctx, std::string_view workspace_id) const;
  Result<std::vector<KeyHolderRequest>> KeyHolderRequests(const Context& ctx,
                                                          std::string_view workspace_id) const;
  Result<> ApproveKeyHolder(const Context& ctx, std::string_view workspace_id,
                            std::string_view request_id,
                            const std::vector<BackupWrap>& wraps) const;
  Result<> RejectKeyHolder(const Context& ctx, std::string_view workspace_id,
                           std::string_view request_id) const;
  Result<std::vector<KeyHolder>> KeyHolders(const Context& ctx,
                                            std::string_view workspace_id) const;
  Result<int32_t> RotateBackupKey(const Context& ctx, std::string_view workspace_id,
                                  const BackupKey& key,
                                  const std::vector<RotationWrap>& wraps) const;
  Result<BackupWriter> ClaimBackupWriter(const Context& ctx, std::string_view workspace_id) const;
  Result<std::string> UploadBackupSegment(const Context& ctx, std::string_view workspace_id,
                                          std::span<const uint8_t> header,
                                          std::span<const uint8_t> sealed) const;
  Result<BackupFilesResult> BackupFiles(const Context& ctx, std::string_view workspace_id,
                                        const std::vector<std::string>& cdn_keys) const;
  Result<std::vector<BackupMember>> BackupMembers(const Context& ctx,
                                                  std::string_view workspace_id) const;
  Result<std::vector<BackupSegment>> MemberBackupSegments(const Context& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view user_id) const;
  Result<Bytes> DownloadBackupSegment(const Context& ctx, std::string_view workspace_id,
                                      std::string_view segment_id) const;
  Result<Bytes> DownloadBackupFile(const Context& ctx, std::string_view workspace_id,
                                   std::string_view cdn_key) const;
  Result<std::string> RequestBackupRestore(const Context& ctx, std::string_view workspace_id) const;
  Result<std::vector<RestoreRequest>> RestoreRequests(const Context& ctx,
                                                      std::string_view workspace_id) const;
  Result<> RejectBackupRestore(const Context& ctx, std::string_view workspace_id,
                               std::string_view request_id) const;
  Result<std::vector<DeviceKeys>> MemberDevicesForRestore(const Context& ctx,
                                                          std::string_view workspace_id,
                                                          std::string_view user_id) const;
  Result<> GrantBackupRestore(const Context& ctx, std::string_view workspace_id,
                              const GrantRequest& request) const;
  Result<std::vector<RestoreGrant>> MyRestoreGrants(const Context& ctx,
                                                    std::string_view workspace_id) const;
  Result<> MarkRestoreGrantUsed(const Context& ctx, std::string_view workspace_id,
                                std::string_view grant_id) const;
  Result<> SetBackupHold(const Context& ctx, std::string_view workspace_id,
                         std::string_view user_id, std::string_view reason) const;
  Result<> ReleaseBackupHold(const Context& ctx, std::string_view workspace_id,
                             std::string_view user_id) const;

  // --- Device linking -------------------------------------------------------------------------
  Result<DeviceLink> OpenDeviceLink(const Context& ctx) const;
  Result<DeviceLink> OfferDeviceLink(const Context& ctx, const DeviceMaterial& material) const;
  Result<> ClaimDeviceLink(const Context& ctx, std::string_view link_id, std::string_view secret,
                           const DeviceMaterial& material) const;
  Result<LinkState> GetDeviceLink(const Context& ctx, std::string_view link_id,
                                  std::string_view secret) const;
  Result<uint32_t> ApproveDeviceLink(const Context& ctx, std::string_view link_id,
                                     std::string_view secret, const LinkState& state,
                                     std::span<const uint8_t> signature,
                                     std::string_view device_name) const;
  Result<> RejectDeviceLink(const Context& ctx, std::string_view link_id,
                            std::string_view secret) const;
  Result<LinkStatus> DeviceLinkStatus(const Context& ctx, std::string_view link_id,
                                      std::string_view secret) const;
  // Polls DeviceLinkStatus at once and then on every tick of `interval` (1 s when zero or less,
  // on the context's clock) until the link is approved (its status), refused or gone
  // (ErrLinkNotApproved), a poll fails (that error) or the context ends (its error).
  Result<LinkStatus> WaitForLink(const Context& ctx, std::string_view link_id,
                                 std::string_view secret, Duration interval) const;

 private:
  explicit Client(std::string base_url) : base_url_(std::move(base_url)) {}

  // doWithHeaders whose error texts show `shown` in place of a path that holds a secret.
  Result<> doShown(const Context& ctx, std::string_view method, std::string_view path,
                   std::string_view shown, const json::OrderedJson* body, json::Json* result,
                   const Headers* extra) const;
  // The bearer token of one request, or nothing without a token function.
  Result<std::optional<std::string>> Token(const Context& ctx) const;
  Result<DeviceLink> openLink(const Context& ctx, std::string_view path,
                              const json::OrderedJson* body) const;
  // PUT of bytes to a presigned (or server-relative) address, without the bearer token.
  Result<> putObject(const Context& ctx, std::string_view address, const Headers& headers,
                     std::span<const uint8_t> data, std::string_view what,
                     std::string_view no_answer_format) const;
  Result<Bytes> getObject(const Context& ctx, std::string_view address, int64_t size) const;
  // base URL + address when it begins with "/", else the address itself.
  std::string TransferURL(std::string_view address) const;

  std::string base_url_;
  TokenFunc token_;
  Duration transfer_stall_ = kTransferStallTimeout;
};

// The device-link attestation statement for a claimed link's material, for the account `user_id`.
Result<Bytes> AttestationFor(std::string_view user_id, const LinkState* state);
// Checks the server's fingerprint of a claimed link against the statement built here.
Result<> VerifyLinkFingerprint(std::string_view user_id, const LinkState* state);

}  // namespace vostrel::chatapi
