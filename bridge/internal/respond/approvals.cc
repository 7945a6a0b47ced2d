/*
 * Turns a tool call that needs permission into a question to the owners and waits for its one
 * decision. Control enters through mayAct or the approve tool; unless they refuse first, both call
 * ask, which opens a request in the registry, posts it in the chat, shows it on the desktop and
 * blocks on the request's slot. A verdict reaches that slot through answer, decide or closeAll, on
 * whatever thread calls them. The registry's mutex guards the map of open requests and their
 * posted state. For a chat request, posted has to follow the successful post, because until then
 * answer swallows replies to it.
 */
#include "bridge/internal/respond/approvals.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "bridge/internal/respond/responder.h"
#include "mcp/schema.h"
#include "mcp/server.h"

namespace vostrel::bridge::respond {

using json::Json;
using text::TrimSpace;

namespace {

// Bytes drawn for one id before the random source counts as broken: a working source rejects
// 6 of 256 values, so this many rejections in a row do not happen.
constexpr int kMaxDraws = 1000;
// Ids drawn for one request before giving up.
constexpr int kIDAttempts = 10;

// The words of s, split at white space as text::IsSpace sees it.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no word is open; otherwise this is the byte offset where the current word
  // began.
  size_t start = std::string_view::npos;
  size_t at = 0;
  while (at < s.size()) {
    const text::Rune r = text::DecodeRune(s.substr(at));
    if (text::IsSpace(r.value)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += r.width;
  }
  // A word that runs to the end has no space after it to close it in the loop.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Compares single bytes, so set must hold ASCII characters; one byte of a longer character could
// match inside another.
std::string_view TrimRight(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view Trim(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return TrimRight(s, set);
}

// The search goes on behind the inserted text, so a replacement that contains from is not replaced
// again. from must not be empty: it would match at each position and the loop would not end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The first n bytes of s, backed off to the start of a character.
std::string_view CutAt(std::string_view s, size_t n) {
  // Past this check s[n] exists, which the loop below relies on.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // With 799 letters, then "é" and more, a cut at 800 finds the second byte of "é" there, steps
  // back to 799 and drops the character whole.
  return s.substr(0, n);
}

// A string member's value; empty for anything else.
std::string Str(const Json& input, const char* key) {
  if (!input.is_object()) return {};
  auto it = input.find(key);
  if (it == input.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Text and flag are worked out together, so the message and desktopOnly agree on whether the text
// alone tells the owners everything.
struct Preview {
  std::string text;
  bool whole = true;  // nothing of the input is left out or altered
};

Preview MakePreview(const Json& input) {
  Preview p;
  bool single = false;
  // The order is the precedence: an input with both a command and a URL is previewed by its
  // command. A member that is blank or not a string is passed over.
  for (const char* key : {"command", "file_path", "url"}) {
    const std::string value = Str(input, key);
    if (TrimSpace(value).empty()) continue;
    p.text = std::string(TrimSpace(value));
    single = true;
    // {"command":"ls"} is whole; {"command":" ls"} is not, as trimming changed it, nor is an input
    // with a second member.
    p.whole = input.size() == 1 && p.text == value;
    break;
  }
  if (!single) {
    // Null and {} leave the text empty, and permissionMessage then omits the code block.
    const bool empty = input.is_null() || (input.is_object() && input.empty());
    // An input such as {"command":42} ends up here too, since Str gives nothing for a number. It
    // is shown complete, so whole stays true.
    if (!empty) p.text = json::Dump(input);
  }
  // Three backticks in the text would end the code block it is shown in.
  if (p.text.find("```") != std::string::npos) {
    ReplaceAll(p.text, "```", "'''");
    p.whole = false;
  }
  if (p.text.size() > kPreviewBytes) {
    // The ellipsis comes on top of the limit: three more bytes in UTF-8.
    p.text = std::string(CutAt(p.text, kPreviewBytes)) + "…";
    p.whole = false;
  }
  return p;
}

// The whole input as indented JSON. Backticks only occur inside strings, where \u0060 stands for
// the same character, so the text cannot end the code block it is shown in.
std::string WholeInput(const Json& input) {
  // The replace handler puts U+FFFD for invalid UTF-8, where the default would throw.
  std::string out = input.dump(2, ' ', false, Json::error_handler_t::replace);
  ReplaceAll(out, "`", "\\u0060");
  return out;
}

}  // namespace

Result<std::string> requestID(SecureRandom& random) {
  std::string id;
  int draws = 0;
  while (id.size() < kRequestIDLength) {
    // Accepted draws count as well, so one call takes at most kMaxDraws bytes from the source.
    if (++draws > kMaxDraws) return ErrRandomSource;
    uint8_t b = 0;
    random.Fill(std::span<uint8_t>(&b, 1));
    // 250 is the largest multiple of 25 below 256: higher values would favour the first letters.
    if (b >= 250) continue;
    // The 250 accepted values give each of the 25 letters ten chances: 25 becomes a, 49 becomes z.
    id += kRequestLetters[b % kRequestLetters.size()];
  }
  return id;
}

parsedAnswer parseAnswer(std::string_view text) {
  // Request ids are lower case, so lowering the whole text also lets an id typed in capitals
  // match.
  const std::string lower = asciiLower(TrimSpace(text));
  const auto words = Fields(lower);
  if (words.empty() || words.size() > 2) return {};
  // Only trailing marks go, and a comma is not among them: "yes!!." is an answer, "yes, sure" is
  // not.
  const std::string_view first = TrimRight(words[0], ".!");
  parsedAnswer out{.ok = true};
  if (first == "yes" || first == "allow" || first == "approve" || first == "approved") {
    out.allow = true;
  } else if (first == "no" || first == "deny" || first == "denied" || first == "reject") {
    out.allow = false;
  } else {
    return {};
  }
  // The id's form is not checked here. "yes please" yields the id "please", which answer fails to
  // find and so leaves as an ordinary message.
  if (words.size() == 2) out.id = std::string(Trim(words[1], "`'\".!"));
  return out;
}

std::string previewInput(std::string_view /*tool*/, const Json& input) {
  return MakePreview(input).text;
}

bool desktopOnly(const Json& input) {
  // Must stay the same condition that sets desktop in permissionMessage; otherwise the message
  // would invite a chat reply that answer swallows. A whole preview is settled without building
  // the long text.
  return !MakePreview(input).whole && WholeInput(input).size() > kWholeInputBytes;
}

std::string permissionMessage(std::string_view id, std::string_view tool, const Json& input,
                              std::string_view mentions) {
  const Preview p = MakePreview(input);
  std::string out = Sprintf("**Permission needed** — I'd like to use `%s`", tool);
  if (p.text.empty()) {
    out += ".\n";
  } else {
    out += ":\n```\n" + p.text + "\n```\n";
  }
  bool desktop = false;
  if (!p.whole) {
    const std::string whole = WholeInput(input);
    if (whole.size() <= kWholeInputBytes) {
      out += "The whole input:\n```\n" + whole + "\n```\n";
    } else {
      desktop = true;
      out += Sprintf(
          "The whole input is too long to show here (%d bytes), so this can be decided only on "
          "the desktop.\n",
          static_cast<int64_t>(whole.size()));
    }
  }
  if (!mentions.empty()) out += std::string(mentions) + " — ";
  if (desktop) {
    out += Sprintf("decide `%s` on the desktop.", id);
  } else {
    out += Sprintf("reply `allow %s` or `deny %s`.", id, id);
  }
  return out;
}

// The mention is the part before the first @, its case kept; an entry without an @ is skipped.
std::string ownerMentions(const std::vector<std::string>& owners) {
  std::string out;
  for (const auto& owner : owners) {
    const size_t at = owner.find('@');
    if (at == std::string::npos) continue;
    if (!out.empty()) out += ' ';
    out += "@" + owner.substr(0, at);
  }
  return out;
}

approvals::approvals(std::vector<std::string> owners, SecureRandom& random)
    : owners_(std::move(owners)), random_(random) {}

Result<std::shared_ptr<pending>> approvals::open(std::string_view key) {
  // Held over the check of closed_, the draw, the look-up and the insert: two requests cannot take
  // the same id, and none can slip in after closeAll has emptied the map.
  std::lock_guard lock(mu_);
  if (closed_) return ErrApprovalsClosed;
  for (int i = 0; i < kIDAttempts; ++i) {
    auto id = requestID(random_);
    if (!id) return id.error();
    if (pending_.contains(*id)) continue;
    // The registry and the waiting ask share the request, so a verdict can still be read after the
    // map has dropped it.
    auto p = std::make_shared<pending>();
    p->id = *id;
    p->channelID = std::string(key);
    pending_.emplace(*id, p);
    return p;
  }
  return ErrNoRequestID;
}

void approvals::posted(const std::shared_ptr<pending>& p, uint64_t last_arrival,
                       bool desktop_only) {
  std::lock_guard lock(mu_);
  p->posted = true;
  p->postedAfter = last_arrival;
  p->desktopOnly = desktop_only;
}

void approvals::close(const std::shared_ptr<pending>& p) {
  std::lock_guard lock(mu_);
  // Once decided, an id is free and may have been drawn for another request; comparing the
  // pointers keeps a late close from removing that one.
  if (auto it = pending_.find(p->id); it != pending_.end() && it->second == p) pending_.erase(it);
}

// Pushing and erasing under one lock makes the first answer win: a later one no longer finds the
// id.
void approvals::deliver(const std::shared_ptr<pending>& p, verdict v) {
  p->decided.TryPush(v);
  pending_.erase(p->id);
}

void approvals::closeAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  // A request still in the map has no verdict yet, since deliver erases what it decides, so the
  // slot has room for this one.
  for (auto& [id, p] : pending_) p->decided.TryPush(verdict::kShutdown);
  pending_.clear();
}

bool approvals::answer(std::string_view channel_id, bool known, std::string_view text,
                       const hub::Person& author, uint64_t arrival) {
  const parsedAnswer a = parseAnswer(text);
  if (!a.ok) return false;
  std::lock_guard lock(mu_);
  std::shared_ptr<pending> p;
  if (!a.id.empty()) {
    auto it = pending_.find(a.id);
    // An id that is unknown or belongs to another channel makes the text an ordinary message, not
    // a swallowed one.
    if (it == pending_.end() || it->second->channelID != channel_id) return false;
    p = it->second;
  } else {
    int open = 0;
    // p ends up as the last match, which is used only when the count is exactly one.
    for (const auto& [id, q] : pending_) {
      if (q->channelID != channel_id) continue;
      ++open;
      p = q;
    }
    if (open == 0) return false;
    // Which one would be meant is unclear: the owner answers with the id.
    if (open > 1) return true;
    // A bare reply that came in before the request was out answers something else.
    if (!p->posted || arrival <= p->postedAfter) return true;
  }
  // Replies with an id reach this check without the arrival test: they name the request they mean,
  // so an early number does not matter.
  if (!p->posted || p->desktopOnly) return true;
  // Swallowed without a verdict, so the request stays open for an owner.
  if (!known || !containsFold(owners_, author.Email)) return true;
  deliver(p, a.allow ? verdict::kAllow : verdict::kDeny);
  return true;
}

bool approvals::decide(std::string_view id, bool allow) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  // Also the result for a request that was already decided, timed out or abandoned.
  if (it == pending_.end()) return false;
  deliver(it->second, allow ? verdict::kAllow : verdict::kDeny);
  return true;
}

// The responder's side.

bool Responder::Decide(const std::string& id, bool allow) { return approvals_->decide(id, allow); }

std::pair<bool, std::string> Responder::ask(const Context& ctx,
                                            const std::shared_ptr<conversation>& c,
                                            std::string_view tool, const Json& input,
                                            std::string_view /*tool_use_id*/) {
  const bool chat = c->kind == Kind::kChat;
  // Off the chat the desktop is the one place to ask, so without its hook there is nobody to wait
  // for.
  if (!chat && !opts_.OnPermission) return {false, std::string(kNobodyOffChannel)};
  {
    std::lock_guard lock(asks_mu_);
    ++asks_;
  }
  // Declared before gone and therefore run after it: asks_ drops only when the request is closed
  // and OnPermissionDone has returned.
  ScopeGuard left([this] {
    {
      std::lock_guard lock(asks_mu_);
      --asks_;
    }
    asks_cv_.notify_all();
  });
  auto opened = approvals_->open(c->channelID);
  if (!opened) {
    if (Is(opened.error(), ErrApprovalsClosed)) return {false, std::string(kShuttingDown)};
    log_.Error("could not open a permission request", {{"error", opened.error()}});
    return {false, std::string(kCouldNotAsk)};
  }
  const std::shared_ptr<pending> p = *opened;
  // Runs on each way out from here, also after a failed post, when OnPermission was not called.
  // close does nothing if the request was already decided.
  ScopeGuard gone([this, &p] {
    approvals_->close(p);
    if (opts_.OnPermissionDone) opts_.OnPermissionDone(p->id);
  });

  if (chat) {
    // The post ends with the tool call, or when the responder closes.
    auto [pctx, cancel] = WithCancel(ctx);
    ScopeGuard end_post(cancel);
    auto closing = ctx_.OnCancel(cancel);
    const std::string message = permissionMessage(p->id, tool, input, ownerMentions(opts_.Owners));
    if (auto r = opts_.Hub->Post(pctx, c->channelID, message); !r) {
      // A post broken off by the shutdown is reported as such and not logged as an error.
      if (ctx_.Done()) return {false, std::string(kShuttingDown)};
      log_.Error("could not ask for permission",
                 {{"channel_id", c->channelID}, {"error", r.error()}});
      return {false, std::string(kCouldNotPost)};
    }
    // The counter is read after the post returned: bare replies numbered up to it are taken as
    // meant for something else.
    approvals_->posted(p, arrivals_.load(), desktopOnly(input));
  }
  log_.Info("asked for permission",
            {{"conversation", c->channelID}, {"tool", std::string(tool)}, {"id", p->id}});
  // Comes after the post, so a request that could not be posted is not shown on the desktop.
  if (opts_.OnPermission) {
    opts_.OnPermission(Request{.ID = p->id,
                               .ChannelID = chat ? c->channelID : std::string(),
                               .Tool = std::string(tool),
                               .Preview = previewInput(tool, input),
                               .Input = json::Dump(input),
                               .Expires = clock_.Now() + opts_.ApprovalTimeout});
  }

  auto timeout = std::make_shared<Event>();
  // The callback holds its own share of the event, so it may still run while ask is returning.
  auto timer = clock_.AfterFunc(opts_.ApprovalTimeout, [timeout] { timeout->Set(); });
  ScopeGuard stop_timer([&timer] { timer->Stop(); });
  for (;;) {
    // Looked at before the time-out, so a verdict that is in the slot when the timer fires still
    // counts.
    if (auto v = p->decided.TryPop()) {
      switch (*v) {
        case verdict::kAllow:
          return {true, ""};
        case verdict::kDeny:
          return {false, std::string(kOwnerDenied)};
        case verdict::kShutdown:
          return {false, std::string(kShuttingDown)};
      }
    }
    if (timeout->IsSet()) {
      return {false, Sprintf(kNobodyApproved, GoDuration(opts_.ApprovalTimeout))};
    }
    // Wakes on a verdict or the timer, and the loop finds out which; false means the tool call's
    // context ended.
    if (!WaitAny(ctx, {&p->decided, timeout.get()})) return {false, std::string(kAbandoned)};
  }
}

// No value means go ahead; otherwise the string is the refusal for the agent.
std::optional<std::string> Responder::mayAct(const Context& ctx,
                                             const std::shared_ptr<conversation>& c,
                                             std::string_view tool, std::string_view input_json) {
  Standing standing;
  {
    // The standing is copied so that the lock is free again before ask, which can block for the
    // whole ApprovalTimeout.
    std::lock_guard lock(c->mu);
    standing = c->standing;
  }
  switch (standing) {
    case Standing::kOwner:
      return std::nullopt;
    case Standing::kWriteUp:
      return std::string(kWriteUpRefused);
    case Standing::kOther:
      break;
  }
  if (opts_.Owners.empty()) return std::string(kNoOwnersRefused);
  Json input = Json::object();
  if (!input_json.empty()) {
    auto parsed = json::Parse(input_json);
    if (parsed && parsed->is_object()) input = std::move(*parsed);
  }
  auto [allowed, refusal] = ask(ctx, c, tool, input, "");
  if (allowed) return std::nullopt;
  return refusal;
}

void Responder::addApproveTool(const std::shared_ptr<mcp::Server>& server,
                               const std::shared_ptr<conversation>& c) {
  if (opts_.Owners.empty()) return;
  static const char* const kSchema =
      R"({"type":"object","properties":{"tool_name":{"type":"string"},"input":{"type":"object"},)"
      R"("tool_use_id":{"type":"string"}},"required":["tool_name","input"],)"
      R"("additionalProperties":false})";
  auto schema = std::make_shared<const Json>(json::Parse(kSchema).value());
  // The tool does not keep the conversation alive; once it is gone, the call is denied with
  // kAbandoned.
  std::weak_ptr<conversation> weak = c;
  server->AddRawTool(
      {.name = "approve",
       .title = "Ask an owner for permission",
       .description = "Used by Claude Code to ask the people who run this co-worker for "
                      "permission to use a tool. Not for calling directly.",
       .input_schema = kSchema},
      [this, weak, schema](const Context& ctx, std::string_view raw) -> mcp::CallResult {
        // Empty arguments count as {}, which the schema then rejects for its missing members, so
        // the code past validation can rely on raw being a JSON object.
        auto args = json::Parse(raw.empty() ? std::string_view("{}") : raw);
        if (!args) return mcp::CallResult::Text(args.error().Text(), true);
        if (auto valid = mcp::Validate(*schema, *args); !valid) {
          std::string text = valid.error().Text();
          const std::string prefix = mcp::ErrInvalidArguments.Text() + ": ";
          if (text.starts_with(prefix)) text.erase(0, prefix.size());
          return mcp::CallResult::Text("validating \"arguments\": " + text, true);
        }
        const std::string tool = (*args)["tool_name"].get<std::string>();
        const Json& input = (*args)["input"];
        // The input goes back as it came, members in their order.
        const json::OrderedJson as_sent =
            json::OrderedJson::parse(raw, nullptr, false).value("input", json::OrderedJson());
        auto conv = weak.lock();
        bool allowed = false;
        std::string refusal(kAbandoned);
        if (conv) {
          bool write_up;
          {
            std::lock_guard lock(conv->mu);
            // Only a write-up is refused here; unlike in mayAct, an owner's standing does not skip
            // the question.
            write_up = conv->standing == Standing::kWriteUp;
          }
          if (write_up) {
            refusal = kWriteUpRefused;
          } else {
            const std::string use_id = args->value("tool_use_id", "");
            std::tie(allowed, refusal) = ask(ctx, conv, tool, input, use_id);
          }
        }
        json::OrderedJson out;
        if (allowed) {
          out["behavior"] = "allow";
          out["updatedInput"] = as_sent;
        } else {
          out["behavior"] = "deny";
          out["message"] = refusal;
        }
        // A denial is a normal result; the error flag is kept for arguments that do not parse or
        // validate.
        return mcp::CallResult::Text(json::Dump(out));
      });
}

}  // namespace vostrel::bridge::respond
