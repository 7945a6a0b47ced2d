#pragma once
// Conversions from the chat server's records, the archive's rows and the payload's parts into the
// front-end records, and the small naming rules the model shares (handles, initials, channel
// names, the WebSocket address of a server). Internal to the app package; tests include it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "client/chatapi/records.h"
#include "client/payload/payload.h"
#include "client/store/history.h"
#include "desktop/internal/shell/records.h"

namespace vostrel::app {

// The server's WebSocket address: trailing "/" removed, "https://" -> "wss://", "http://" ->
// "ws://" (case-sensitive; any other text is kept), then "/v1/ws".
std::string wsURL(std::string_view server_url);

// The e-mail address before its first "@"; the whole text when there is none or it comes first.
std::string handleOf(std::string_view email);

// Trimmed, lower-cased, leading "#" removed, words joined with "-".
std::string normalizeChannelName(std::string_view name);

// "dm:" followed by the user id: the conversation of a message sent to this device directly.
std::string dmChannelID(std::string_view user_id);

// Front-end time text: RFC 3339 in UTC with whole seconds.
std::string shellTime(TimePoint t);
std::string shellTimeMs(int64_t unix_ms);

shell::User toShellUser(bool own, const chatapi::Member& m);
shell::Channel toShellChannel(const chatapi::Channel& c);
shell::Workspace toShellWorkspace(const chatapi::Workspace& w);

// The row as a front-end message; accountId, pending, failed, reactions and deleted are left
// empty for the caller.
shell::Message toShellMessage(const store::StoredMessage& row);
std::string toShellFormat(payload::Format f);
std::vector<shell::Mention> toShellMentions(const std::vector<payload::Mention>& mentions);
std::optional<shell::Quote> toShellQuote(const std::optional<payload::Quote>& q);
std::optional<shell::Forward> toShellForward(const std::optional<payload::Forward>& f);
std::optional<shell::MessageControl> toShellControl(const std::optional<payload::Control>& c);
std::string toShellCallOutcome(payload::CallOutcome o);
std::optional<shell::ScreenControl> toShellScreen(const payload::Control& c);
std::vector<shell::Attachment> toShellAttachments(const std::vector<payload::Attachment>& a);

// One message's stored reactions grouped by emoji, in order of first use; empty when none.
std::vector<shell::Reaction> groupReactions(const std::vector<store::Reaction>& reactions);

}  // namespace vostrel::app
