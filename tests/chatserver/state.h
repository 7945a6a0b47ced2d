#pragma once
// In-memory state of the test chat server. Plain records; the server guards the one State with a
// mutex (Server::With). Route handlers run with that mutex held and change State directly.

#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"

namespace vostrel::chatserver {

using json::Json;

struct SignedPreKeyRec {
  uint32_t id = 0;
  Bytes public_key;
  Bytes signature;
};

struct PreKeyRec {
  uint32_t id = 0;
  Bytes public_key;
};

struct KyberPreKeyRec {
  uint32_t id = 0;
  Bytes public_key;
  Bytes signature;
  bool last_resort = false;
};

struct Device {
  uint32_t id = 0;
  std::string user_id;
  uint32_t registration_id = 0;
  int16_t platform = 0;
  std::string name;
  std::string app_version;
  std::string auth_pub_key_pem;  // verifies the device's tokens
  bool attested = false;
  int64_t created_ms = 0;
  // Published Signal keys.
  Bytes identity_key;
  std::optional<SignedPreKeyRec> signed_prekey;
  std::deque<PreKeyRec> one_time_prekeys;
  std::deque<KyberPreKeyRec> kyber_prekeys;         // one-time Kyber keys, handed out first
  std::optional<KyberPreKeyRec> last_resort_kyber;  // handed out when none is left
  // Backup sealing key.
  Bytes sealing_key;
  Bytes sealing_signature;
};

struct User {
  std::string id;
  std::string email;
  std::string display_name;
  std::string picture;
  std::string kind;  // "agent" for a co-worker
  std::string presence = "offline";
  std::string last_seen_at;
  std::map<uint32_t, Device> devices;
};

struct WorkspaceMember {
  int16_t role = 3;
  int16_t affiliation = 1;
  std::string customer_id;
  std::string title;
  std::string phone;
};

struct Customer {
  std::string id;
  std::string name;
  std::string created_at;
};

struct JoinLink {
  std::string id;
  std::string label;
  std::string customer_id;
  std::string token;
  std::optional<int32_t> max_uses;
  int32_t use_count = 0;
  std::string expires_at;
  int64_t expires_ms = 0;  // Unix milliseconds after which the link is refused; 0: never
  std::string created_at;
  bool revoked = false;
};

struct Invite {
  std::string id;
  std::string email;
  std::string token;
  int16_t role = 3;
  int16_t affiliation = 1;
  std::string customer_id;
  bool accepted = false;
};

struct Workspace {
  std::string id;
  std::string name;
  std::string slug;
  std::vector<std::string> member_order;  // user ids in joining order
  std::map<std::string, WorkspaceMember> members;
  std::map<std::string, Customer> customers;
  std::vector<std::string> customer_order;
  std::map<std::string, JoinLink> join_links;
  std::vector<std::string> join_link_order;
  std::map<std::string, Invite> invites;  // by token
};

struct HistorySync {
  std::string id;
  std::string channel_id;
  std::string requester_user_id;
  uint32_t requester_device_id = 0;
  std::string since;
  int32_t limit = 0;
  std::string created_at;
  int16_t status = 1;  // 1 pending, 2 approved, 3 rejected
  std::string from_user_id;
  uint32_t from_device_id = 0;
  std::vector<Json> chunks;  // wire form as the approver sent it; acknowledged ones removed
};

struct KeyEnvelopeRec {
  int32_t epoch = 0;
  Bytes encrypted_key;
};

struct Channel {
  std::string id;
  std::string workspace_id;
  int16_t kind = 1;
  std::string name;
  std::string topic;
  int16_t audience = 0;
  std::string customer_id;
  int32_t encryption_epoch = 0;
  std::vector<std::string> members;  // user ids in joining order
  std::map<std::pair<std::string, uint32_t>, KeyEnvelopeRec> key_envelopes;
  std::vector<std::string> huddle_invites;
};

struct DeviceLinkRec {
  std::string id;
  std::string secret;
  std::string creator_user_id;  // empty for an offer by a new device
  int16_t status = 1;           // 1 open, 2 claimed, 3 approved, 4 refused
  Json material;                // the material body as offered or claimed
  std::string user_id;
  uint32_t device_id = 0;
  uint32_t approver_device_id = 0;
  Bytes device_signature;
  std::string expires_at;
  int64_t expires_ms = 0;   // past this time (server clock) the link answers 410
  std::string fingerprint;  // tests: reported instead of the material's own (a lying server)
  bool gone = false;        // answers 410
};

// A stored object behind a presigned address (attachment or backup segment or file).
struct StoredObject {
  Bytes data;
  bool uploaded = false;
  int64_t expected_size = -1;                  // -1: any
  std::map<std::string, std::string> headers;  // headers the upload must carry (lower-case names)
};

struct Backups {
  bool enabled = false;
  int64_t enabled_at_ms = 0;
  int32_t retention_days = 0;
  bool include_files = false;
  int32_t current_key_version = 0;
  std::vector<Json> keys;                                  // BackupKey records as sent
  std::map<std::pair<std::string, uint32_t>, Json> wraps;  // per device: list of BackupWrap
  std::vector<Json> key_holder_requests;                   // KeyHolderRequest records
  std::vector<Json> key_holders;                           // KeyHolder records
  std::map<std::string, uint32_t> writers;                 // user id -> writer device
  std::map<std::string, int64_t> cursors;       // user id -> latest item time of its segments
  std::map<std::string, int64_t> last_commits;  // user id -> time of its latest commit
  std::map<std::string, Json> segments;         // id -> BackupSegment (+ "user_id",
                                                // "committed")
  std::vector<std::string> segment_order;
  std::map<std::string, Json> files;  // cdn key -> {object, size}
  std::vector<Json> restore_requests;
  std::vector<Json> grants;
  std::map<std::string, std::string> holds;  // user id -> reason
  bool rotation_recommended = false;
};

// An identity provider whose tokens the exchange accepts: compact JWTs signed with HS256 under
// `key`, with iss == issuer, aud == audience, an e-mail and an exp still ahead (routes_zav.cc).
struct IdentityIssuer {
  std::string issuer;
  std::string audience;
  Bytes key;
};

struct State {
  std::map<std::string, User> users;                 // by id
  std::map<std::string, std::string> user_by_email;  // email -> id
  uint32_t next_device_id = 1;

  // Sign-in.
  std::map<std::string, std::pair<std::string, std::string>> verifications;  // id -> (email, code)
  std::map<std::string, std::string> mailed_codes;                           // email -> last code
  std::map<std::string, std::string> identity_tokens;                        // token -> email
  std::vector<IdentityIssuer> identity_issuers;  // providers whose signed tokens are accepted
  // Bootstrap tokens: token -> (user id, device id registered with it, 0 before).
  std::map<std::string, std::pair<std::string, uint32_t>> bootstrap_tokens;

  std::map<std::string, Workspace> workspaces;
  std::vector<std::string> workspace_order;
  std::map<std::string, Channel> channels;
  std::vector<std::string> channel_order;
  std::map<std::string, HistorySync> history_syncs;
  std::vector<std::string> history_sync_order;
  std::map<std::string, DeviceLinkRec> device_links;
  std::map<std::string, StoredObject> objects;     // object name -> object
  std::map<std::string, std::string> attachments;  // cdn key -> object name
  bool attachments_enabled = true;
  bool relative_upload_urls = false;  // upload forms give "/objects/..." instead of a full URL
  int64_t attachment_limit = 100 << 20;
  std::map<std::string, Backups> backups;  // workspace id -> backup state

  // Helpers for tests and handlers.
  User* FindUser(const std::string& id);
  User* FindUserByEmail(const std::string& email);
  Device* FindDevice(const std::string& user_id, uint32_t device_id);
  // Creates a user with that e-mail (or returns the existing one).
  User& AddUser(const std::string& email, const std::string& display_name = "");
};

}  // namespace vostrel::chatserver
