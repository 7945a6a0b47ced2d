#pragma once
// Approvals: when the agent wants to do something its own settings do not allow, the co-worker
// asks its owners. A request is posted in the asking chat channel and shown on the owners'
// desktop; the first answer wins, a one-word reply in that channel or a desktop decision, and a
// time-out, the end of the tool call or the co-worker's shutdown end the wait with a refusal.
//
// The registry here keeps the open requests; the responder's ask runs the procedure around it.
//
// Two things to know when deploying it: the permission message shows the tool's input (its
// preview, and the whole input when the preview leaves something out) to everybody in the
// asking channel; and a desktop decision is taken as it comes, with no owner check, since the
// desktop is the owners' own program.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/random.h"
#include "base/result.h"
#include "base/sync.h"
#include "bridge/internal/hub/hub.h"

namespace vostrel::bridge::respond {

// The letters request ids are made of: the lower-case alphabet without l.
inline constexpr std::string_view kRequestLetters = "abcdefghijkmnopqrstuvwxyz";
inline constexpr size_t kRequestIDLength = 5;
// The preview of an input is cut to this many bytes, and the whole input is shown in the chat up
// to this many bytes; a longer one is decided only on the desktop.
inline constexpr size_t kPreviewBytes = 800;
inline constexpr size_t kWholeInputBytes = 4000;

// What the agent is told when it does not get its way.
inline constexpr std::string_view kNobodyOffChannel =
    "Nobody can approve actions while you are answering email or a comment. Do not retry; say in "
    "your reply what you would have done.";
inline constexpr std::string_view kCouldNotAsk = "Could not ask for permission.";
inline constexpr std::string_view kCouldNotPost = "Could not ask for permission in the channel.";
inline constexpr std::string_view kAbandoned = "The request was abandoned.";
inline constexpr std::string_view kNobodyApproved =
    "Nobody approved this within %s. Do not retry it; say what you would have done instead.";
inline constexpr std::string_view kOwnerDenied =
    "An owner denied this. Do not retry it; say what you would have done instead.";
inline constexpr std::string_view kShuttingDown =
    "The co-worker is shutting down, so this was not approved. Do not retry it.";
inline constexpr std::string_view kWriteUpRefused =
    "This is a write-up: propose this in your notes for people to confirm in the chat instead of "
    "doing it.";
inline constexpr std::string_view kNoOwnersRefused =
    "Only the people who run this co-worker may allow this, and none is set up, so it was not "
    "done. Do not retry it; say what you would have done instead.";

// The registry is closed: the co-worker is shutting down.
inline const Error ErrApprovalsClosed = Error::Sentinel("respond: approvals are closed");
// Every id drawn was already open.
inline const Error ErrNoRequestID = Error::Sentinel("respond: could not allocate a request id");
// The random source gave nothing usable.
inline const Error ErrRandomSource = Error::Sentinel("respond: the random source failed");

// A fresh request id: five letters of kRequestLetters, each drawn uniformly.
Result<std::string> requestID(SecureRandom& random);

// A chat message read as an owner's answer.
struct parsedAnswer {
  bool allow = false;
  std::string id{};  // empty when the answer names no request
  bool ok = false;   // false: not an answer at all
  bool operator==(const parsedAnswer&) const = default;
};
// Reads "yes", "deny abcde", "Allow `abcde`." and the like.
parsedAnswer parseAnswer(std::string_view text);

// The short view of a tool's input: its command, file path or URL when it has one, otherwise
// its compact JSON; at most kPreviewBytes and an ellipsis. The tool name is not used.
std::string previewInput(std::string_view tool, const json::Json& input);
// Whether the input is too long to be shown whole in the chat, so only the desktop decides it.
bool desktopOnly(const json::Json& input);
// The chat message that asks the owners.
std::string permissionMessage(std::string_view id, std::string_view tool, const json::Json& input,
                              std::string_view mentions);
// "@local" for each owner address, in order, joined by spaces.
std::string ownerMentions(const std::vector<std::string>& owners);

enum class verdict { kAllow, kDeny, kShutdown };

// One open request.
struct pending {
  std::string id{};
  std::string channelID{};  // the asking conversation's key
  // Holds the one decision the request ever gets.
  Slot<verdict> decided{};
  // Guarded by the registry's mutex.
  bool posted = false;       // its chat message is out
  uint64_t postedAfter = 0;  // the number of the last chat arrival before it was out
  bool desktopOnly = false;  // chat replies to it are swallowed
};

class approvals {
 public:
  // random must outlive the registry.
  approvals(std::vector<std::string> owners, SecureRandom& random);

  // Registers a request for the conversation with a fresh id; ErrApprovalsClosed once closeAll
  // has run.
  Result<std::shared_ptr<pending>> open(std::string_view key);
  // Notes that the request's chat message is out, after the arrival numbered last_arrival.
  void posted(const std::shared_ptr<pending>& p, uint64_t last_arrival, bool desktop_only);
  // Removes the request if it is still open.
  void close(const std::shared_ptr<pending>& p);
  // Refuses every open request as a shutdown and opens no more.
  void closeAll();
  // Takes a chat message as an answer: true when it is consumed (decided or swallowed), false
  // when it is an ordinary message. arrival is the message's arrival number.
  bool answer(std::string_view channel_id, bool known, std::string_view text,
              const hub::Person& author, uint64_t arrival);
  // A desktop decision: whether the request was open.
  bool decide(std::string_view id, bool allow);

 private:
  // Hands the decision over and removes the request; mu_ held.
  void deliver(const std::shared_ptr<pending>& p, verdict v);

  const std::vector<std::string> owners_;
  SecureRandom& random_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<pending>, std::less<>> pending_;  // guarded by mu_
  bool closed_ = false;                                                   // guarded by mu_
};

}  // namespace vostrel::bridge::respond
