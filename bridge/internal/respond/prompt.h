#pragma once
// What the co-worker tells its agent: the chat and mail system prompts, and the text of a chat
// turn that lists the messages being answered.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/internal/hub/hub.h"
#include "bridge/internal/respond/mail.h"

namespace vostrel::bridge::respond {

// What kind of conversation a key names; it decides the prompt, the tools and the batching.
enum class Kind { kChat, kMail, kComment };

// One queued item of a conversation.
struct turn {
  hub::Person author{};
  std::string text{};  // trimmed
  bool files = false;  // the message carried attachments
  std::string clientMsgID{};
  Kind kind = Kind::kChat;  // a mail item or a document comment rather than a chat message
  std::string raw{};        // a ready-made prompt text, used as it stands
  bool writeUp = false;     // a call's write-up: its turn proposes and does not act
  std::optional<mailbox::Message> mail{};  // the letter a mail turn answers
  std::optional<feedComment> comment{};    // the comment a comment turn answers
};

// The values filled into the system prompts.
struct PromptValues {
  std::string Name{};   // the co-worker's directory name; empty: its e-mail stands in
  std::string Email{};  // the co-worker's own address
  std::string Dir{};    // the work folder
  std::vector<std::string> Owners{};
  bool Mail = false;                 // a mailbox is configured
  bool Suite = false;                // the documents suite is configured
  bool Computer = false;             // a cloud computer is configured
  bool OnPermission = false;         // approvals can be shown on the owners' desktop
  std::vector<std::string> Notes{};  // the suite's prompt notes
};

// The chat system prompt, or the mail one when mail is set.
std::string systemPrompt(const PromptValues& v, bool mail);
std::string chatSystemPrompt(const PromptValues& v);
std::string mailSystemPrompt(const PromptValues& v);
// Appends the documents-suite block when a suite is configured.
void writeSuiteNotes(std::string& out, const PromptValues& v);

// The text of one chat turn: where the messages were written and, per message, its author and
// text between message markers.
std::string turnText(const hub::Channel& channel, std::span<const turn> turns);

// The text with ASCII letters in lower case.
std::string asciiLower(std::string_view s);
// A text as the log shows it: its first 300 bytes, cut on a character boundary, then "…" when
// there was more.
std::string cutForLog(std::string_view text);
// The message text with every opening or closing message marker (any letter case, blanks inside
// the brackets) made harmless, so a text cannot end its own block or open another.
std::string escapeMarkers(std::string_view text);
// "Name <e-mail>", the name alone or the address alone, cleaned of line breaks, control
// characters and angle brackets.
std::string authorLabel(const hub::Person& p);

}  // namespace vostrel::bridge::respond
