#pragma once
// Mail and document comments: what a mail or comment turn carries, the conversation keys, the
// turn texts the agent is given, and the reading of the suite's comment feed.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "bridge/internal/mailbox/mailbox.h"

namespace vostrel::bridge::respond {

// One entry of the suite's comment feed.
struct feedComment {
  std::string id{};
  std::string document_id{};
  std::string document_title{};
  std::string parent_id{};  // set for a reply in an existing thread; empty for a top-level one
  std::string author_name{};
  std::string author_email{};
  std::string body{};
  std::string anchor{};  // the anchor as JSON text, undecoded; empty when absent
  std::string created_at{};
  bool mentioned = false;  // the feed says the co-worker is mentioned

  // The thread's id: parent_id when set, otherwise the comment's own id.
  std::string thread() const;
  // The document text the comment is attached to, trimmed; empty when there is none.
  std::string quote() const;
};

// How often the loops look when the options give no period.
inline constexpr Duration kMailInterval = Seconds(60);
inline constexpr Duration kCommentInterval = Seconds(120);
// Letters asked for per look, and comments per feed read.
inline constexpr int kMailLimit = 20;
inline constexpr int kCommentLimit = 50;
// Failed attempts after which a letter is given up.
inline constexpr int kMailAttempts = 3;
// The markers that keep the comment cursor and the ids seen at its instant.
inline constexpr std::string_view kCommentsMarker = "comments";
inline constexpr std::string_view kCommentsSeenMarker = "comments-seen";

inline constexpr std::string_view kNoMailWaiting =
    "No email waiting for an answer. (Mail only appears here from senders an administrator has "
    "allowed this co-worker to answer.)";

// "mail:" and the sender's address, trimmed and lower-cased.
std::string mailKey(std::string_view from);
// "comment:" and the comment's thread id.
std::string commentKey(const feedComment& c);

// The user turn of one letter; a fresh session is also shown the earlier correspondence.
std::string mailTurnText(const mailbox::Message& m, bool fresh);
// The user turn of one comment.
std::string commentTurnText(const feedComment& c);

// The comments of a feed text: its first JSON value, which must be an array of comments;
// whatever follows that value is ignored.
Result<std::vector<feedComment>> decodeFeed(std::string_view text);

// The text with every opening or closing tag of one of the words (lower-case; any letter case in
// the text, blanks and attributes inside the brackets) made harmless, so a letter or a comment
// cannot close its own element or open another.
std::string escapeElements(std::string_view text, std::initializer_list<std::string_view> words);

// A letter as the mailbox client writes it: id, from, subject, body, truncated, received_at and,
// when there is one, the thread. JSON text.
std::string encodeMail(const std::vector<mailbox::Message>& mail);

}  // namespace vostrel::bridge::respond
