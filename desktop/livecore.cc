/*
 * Turns a method name and a JSON argument array into a call on the App or on the active account's
 * client, and turns the typed result back into JSON or an error. Two tables hold the handlers: one
 * for account operations that answer with the whole State, one for conversation, backup and
 * device-link calls that answer in shapes of their own. LiveCore::Call searches the conversation
 * table first, then the link sign-in names, then the account table. Small helpers convert the
 * results and pass an error on unchanged. The App is borrowed, so it has to stay alive while the
 * core is in use.
 */
#include "desktop/livecore.h"

#include <functional>
#include <map>
#include <span>
#include <utility>

#include "base/encoding.h"
#include "base/secret.h"
#include "desktop/internal/app/app.h"
#include "desktop/internal/app/backups.h"
#include "desktop/internal/shell/json.h"
#include "desktop/internal/uierr/uierr.h"

namespace vostrel::desktop {
namespace {

// The arguments reach the core already checked against the call's types.
std::string Text(const Json& args, size_t i) { return args.at(i).get<std::string>(); }

// An operation's State, or its error (the front end reads the State again after a failure).
Result<Json> Answer(app::Outcome o) {
  // err is a Result, not an error value, so it tests false when the operation failed. The State
  // carried next to a failure is dropped here.
  if (!o.err) return std::move(o.err).error();
  return StateJson(o.state);
}

using Op = std::function<app::Outcome(app::App&, const Context&, const Json&)>;

// Account operations, run on the App itself, so they need no active client. The transparent
// std::less<> lets Call search with its string_view without building a std::string.
const std::map<std::string, Op, std::less<>>& Ops() {
  static const std::map<std::string, Op, std::less<>> ops = {
      {"Unlock",
       [](app::App& a, const Context& ctx, const Json& args) {
         std::string text = Text(args, 0);
         Secret passphrase(AsBytes(text));
         // The string is cleared before Unlock runs, so it is gone whether Unlock succeeds or
         // fails. This order requires the Secret to hold bytes of its own by now.
         Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(text.data()), text.size()));
         return a.Unlock(ctx, passphrase);
       }},
      {"StartSignIn",
       [](app::App& a, const Context& ctx, const Json& args) {
         return a.StartSignIn(ctx, Text(args, 0), Text(args, 1));
       }},
      {"CompleteSignIn", [](app::App& a, const Context& ctx,
                            const Json& args) { return a.CompleteSignIn(ctx, Text(args, 0)); }},
      {"SignInWithZav", [](app::App& a, const Context& ctx,
                           const Json& args) { return a.SignInWithZav(ctx, Text(args, 0)); }},
      {"CancelSignIn",
       [](app::App& a, const Context& ctx, const Json&) { return a.CancelSignIn(ctx); }},
      {"SignOut", [](app::App& a, const Context& ctx, const Json&) { return a.SignOut(ctx); }},
      {"AddAccount",
       [](app::App& a, const Context& ctx, const Json&) { return a.AddAccount(ctx); }},
      {"SwitchAccount", [](app::App& a, const Context& ctx,
                           const Json& args) { return a.SwitchAccount(ctx, Text(args, 0)); }},
      {"RemoveAccount", [](app::App& a, const Context& ctx,
                           const Json& args) { return a.RemoveAccount(ctx, Text(args, 0)); }},
      {"RenameAccount",
       [](app::App& a, const Context& ctx, const Json& args) {
         return a.RenameAccount(ctx, Text(args, 0), Text(args, 1));
       }},
  };
  return ops;
}

// For results that have a shell::ToJson overload; the overload decides the keys the front end
// sees.
template <typename R>
Result<Json> Encoded(Result<R> r) {
  if (!r) return std::move(r).error();
  return Json(shell::ToJson(*r));
}

// Starts from an array, so an empty vector is sent as [] and not as null, and the front end can
// loop over it without a check.
template <typename R>
Result<Json> EncodedList(Result<std::vector<R>> r) {
  if (!r) return std::move(r).error();
  Json out = Json::array();
  for (const auto& item : *r) out.push_back(Json(shell::ToJson(item)));
  return out;
}

// For values the Json type converts by itself, such as numbers and strings, with no ToJson
// involved.
template <typename R>
Result<Json> Value(Result<R> r) {
  if (!r) return std::move(r).error();
  return Json(*r);
}

// A call without a value answers null on success, which keeps it apart from an error.
Result<Json> Done(Result<> r) {
  if (!r) return std::move(r).error();
  return Json(nullptr);
}

// Converts exactly as Value does; the device-link and history-sync entries use this one. A change
// to how such values are encoded belongs in both.
template <typename R>
Result<Json> Plain(Result<R> r) {
  if (!r) return std::move(r).error();
  return Json(*r);
}

Json TicketJson(const app::LinkTicket& t) {
  return Json{
      {"linkId", t.LinkID}, {"secret", t.Secret}, {"uri", t.URI}, {"expiresAt", t.ExpiresAt}};
}

// Shared by StartLinkSignIn on the new device and OpenDeviceLink on the approving one, so both
// sides get the same four keys.
Result<Json> Ticket(Result<app::LinkTicket> r) {
  if (!r) return std::move(r).error();
  return TicketJson(*r);
}

// The calls of the active account's conversations that are not part of the Source.
using ChatOp = std::function<Result<Json>(app::Client&, const Context&, const Json&)>;

// Handlers that run on the active account's client. Call looks here before it looks in Ops, so a
// name added to both tables would be taken from this one and the Ops entry would not be reached.
const std::map<std::string, ChatOp, std::less<>>& ChatOps() {
  static const std::map<std::string, ChatOp, std::less<>> ops = {
      {"CreateChannel",
       [](app::Client& c, const Context& ctx, const Json& args) {
         // Arguments are read by position: three strings, a bool, a list of strings, then a last
         // string. A change of order here has to match the order the caller sends.
         return Encoded(c.CreateChannel(ctx, Text(args, 0), Text(args, 1), Text(args, 2),
                                        args.at(3).get<bool>(),
                                        args.at(4).get<std::vector<std::string>>(), Text(args, 5)));
       }},
      {"CreateDM",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Encoded(c.CreateDM(ctx, Text(args, 0), Text(args, 1)));
       }},
      {"CreateCustomer",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Encoded(c.CreateCustomer(ctx, Text(args, 0), Text(args, 1)));
       }},
      {"BrowseChannels",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return EncodedList(c.BrowseChannels(ctx, Text(args, 0)));
       }},
      {"JoinChannel", [](app::Client& c, const Context& ctx,
                         const Json& args) { return Encoded(c.JoinChannel(ctx, Text(args, 0))); }},
      {"DeleteChannel", [](app::Client& c, const Context& ctx,
                           const Json& args) { return Done(c.DeleteChannel(ctx, Text(args, 0))); }},
      {"AcceptInvite",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Encoded(c.AcceptInvite(ctx, Text(args, 0)));
       }},
      {"JoinByLink", [](app::Client& c, const Context& ctx,
                        const Json& args) { return Encoded(c.JoinByLink(ctx, Text(args, 0))); }},
      {"PreviewJoinLink",
       [](app::Client& c, const Context& ctx, const Json& args) -> Result<Json> {
         // The lambda names its return type because its two returns have different types, an error
         // and a Json, and deduction would not compile.
         auto r = c.PreviewJoinLink(ctx, Text(args, 0));
         if (!r) return std::move(r).error();
         return Json(*r);
       }},
      {"Members", [](app::Client& c, const Context& ctx,
                     const Json& args) { return EncodedList(c.Members(ctx, Text(args, 0))); }},
      {"ChannelMembers",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return EncodedList(c.ChannelMembers(ctx, Text(args, 0)));
       }},
      // Organisation backups.
      {"BackupOverview",
       [](app::Client& c, const Context& ctx, const Json& args) -> Result<Json> {
         // Written out instead of using Encoded, because this type's ToJson is in app and not in
         // shell.
         auto r = c.BackupOverview(ctx, Text(args, 0));
         if (!r) return std::move(r).error();
         return Json(app::ToJson(*r));
       }},
      {"EnableBackups",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Value(c.EnableBackups(ctx, Text(args, 0), args.at(1).get<int32_t>(),
                                      args.at(2).get<bool>()));
       }},
      {"SetBackupSettings",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Done(c.SetBackupSettings(ctx, Text(args, 0), args.at(1).get<int32_t>(),
                                         args.at(2).get<bool>()));
       }},
      {"RequestBackupKey",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Done(c.RequestBackupKey(ctx, Text(args, 0)));
       }},
      {"ApproveBackupKey",
       [](app::Client& c, const Context& ctx, const Json& args) {
         // One front-end call covers both answers, chosen by the third argument: ["w", "r", true]
         // approves request "r" of "w", and ["w", "r", false] rejects it.
         return Done(args.at(2).get<bool>() ? c.ApproveBackupKey(ctx, Text(args, 0), Text(args, 1))
                                            : c.RejectBackupKey(ctx, Text(args, 0), Text(args, 1)));
       }},
      {"AdoptBackupRecoveryCode",
       [](app::Client& c, const Context& ctx, const Json& args) {
         std::string code = Text(args, 1);
         auto r = c.AdoptBackupRecoveryCode(ctx, Text(args, 0), code);
         // The client needs the code during the call, so it is cleared afterwards. Keeping the
         // result in r first lets the clearing happen on success and on failure.
         Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(code.data()), code.size()));
         return Done(std::move(r));
       }},
      {"RotateBackupKey",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Value(c.RotateBackupKey(ctx, Text(args, 0)));
       }},
      {"RequestHistoryRestore",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Done(c.RequestHistoryRestore(ctx, Text(args, 0)));
       }},
      {"AnswerHistoryRestore",
       [](app::Client& c, const Context& ctx, const Json& args) -> Result<Json> {
         // Rejecting has no value of its own, so it answers 0 where Done would answer null.
         // Granting passes on the value the client returned.
         if (!args.at(2).get<bool>()) {
           auto r = c.RejectHistoryRestore(ctx, Text(args, 0), Text(args, 1));
           if (!r) return std::move(r).error();
           return Json(0);
         }
         return Value(c.GrantHistoryRestore(ctx, Text(args, 0), Text(args, 1)));
       }},
      {"HoldBackup",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Done(c.HoldBackup(ctx, Text(args, 0), Text(args, 1), args.at(2).get<bool>(),
                                  Text(args, 3)));
       }},
      {"ExportMemberBackup",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Value(c.ExportMemberBackup(ctx, Text(args, 0), Text(args, 1), ""));
       }},
      // Device links (approver side) and history sync.
      {"OpenDeviceLink", [](app::Client& c, const Context& ctx,
                            const Json&) { return Ticket(c.OpenDeviceLink(ctx)); }},
      {"PendingDeviceLink",
       [](app::Client& c, const Context& ctx, const Json& args) -> Result<Json> {
         auto r = c.PendingDeviceLink(ctx, Text(args, 0), Text(args, 1));
         if (!r) return std::move(r).error();
         return Json{{"status", r->Status},
                     {"name", r->Name},
                     {"platform", r->Platform},
                     {"fingerprint", r->Fingerprint},
                     {"claimed", r->Claimed}};
       }},
      {"ApproveDeviceLink",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Plain(c.ApproveDeviceLink(ctx, Text(args, 0), Text(args, 1), Text(args, 2)));
       }},
      {"RejectDeviceLink",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Done(c.RejectDeviceLink(ctx, Text(args, 0), Text(args, 1)));
       }},
      {"RequestHistorySync",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Encoded(c.RequestHistorySync(ctx, Text(args, 0)));
       }},
      {"OfferHistorySync",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Encoded(c.OfferHistorySync(ctx, Text(args, 0), Text(args, 1)));
       }},
      {"DeclineHistorySync",
       [](app::Client& c, const Context& ctx, const Json& args) {
         return Encoded(c.DeclineHistorySync(ctx, Text(args, 0), Text(args, 1)));
       }},
      {"AcceptHistorySync",
       [](app::Client& c, const Context& ctx, const Json& args) -> Result<Json> {
         // Imported carries its error beside the count instead of being a Result. As in Answer, a
         // false err is the failure, and the count is then left out of the reply.
         app::Imported r = c.AcceptHistorySync(ctx, Text(args, 0), Text(args, 1));
         if (!r.err) return std::move(r.err).error();
         return Json(r.added);
       }},
      {"RequestFullHistorySync", [](app::Client& c, const Context& ctx,
                                    const Json&) { return Plain(c.RequestFullHistorySync(ctx)); }},
      {"ServeOwnHistorySyncRequests",
       [](app::Client& c, const Context& ctx, const Json&) {
         return Plain(c.ServeOwnHistorySyncRequests(ctx));
       }},
  };
  return ops;
}

}  // namespace

// The account entries repeat some top-level keys, such as "stage" and "connected": those inside
// "accounts" belong to that entry, the outer ones come from the State itself. With no accounts the
// list is still written, as [].
Json StateJson(const app::State& s) {
  Json accounts = Json::array();
  for (const auto& a : s.Accounts) {
    accounts.push_back(Json{{"id", a.ID},
                            {"label", a.Label},
                            {"initials", a.Initials},
                            {"email", a.Email},
                            {"serverUrl", a.ServerURL},
                            {"stage", a.Stage},
                            {"connected", a.Connected},
                            {"unread", a.Unread},
                            {"active", a.Active}});
  }
  return Json{{"accounts", std::move(accounts)},
              {"activeId", s.ActiveID},
              {"stage", s.Stage},
              {"email", s.Email},
              {"serverUrl", s.ServerURL},
              {"connected", s.Connected},
              {"preview", s.Preview},
              {"hasAccount", s.HasAccount}};
}

LiveCore::LiveCore(app::App* app, std::string zav_client_id)
    : app_(app), zav_client_id_(std::move(zav_client_id)) {}

// The interface passes no Context here, so the App gets a default one.
Json LiveCore::State() { return StateJson(app_->State(Context())); }

Result<Json> LiveCore::Call(const Context& ctx, std::string_view method, const Json& args) {
  if (auto chat = ChatOps().find(method); chat != ChatOps().end()) {
    // The client is looked up anew for each call, so a call made after SwitchAccount goes to the
    // newly active account. Without a usable client the lookup's error is the answer and the
    // handler does not run, so its arguments are not read.
    auto client = app_->ActiveClient();
    if (!client) return std::move(client).error();
    return chat->second(**client, ctx, args);
  }
  // Link sign-in of a new device: the ticket, or the State after the wait.
  if (method == "StartLinkSignIn") return Ticket(app_->StartLinkSignIn(ctx, Text(args, 0)));
  if (method == "CompleteLinkSignIn") return Answer(app_->CompleteLinkSignIn(ctx));
  if (method == "CancelLinkSignIn") return Answer(app_->CancelLinkSignIn(ctx));
  auto it = Ops().find(method);
  // Built with uierr::New so that uierr::Find recognises it as a sentence meant for the user.
  if (it == Ops().end()) return uierr::New(std::string(kNotAvailableSentence));
  return Answer(it->second(*app_, ctx, args));
}

// Closes the App but does not destroy it; its owner does that afterwards.
Result<> LiveCore::Close() { return app_->Close(); }

}  // namespace vostrel::desktop
