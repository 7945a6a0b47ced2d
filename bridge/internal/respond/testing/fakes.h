#pragma once
// Fakes for the responder's tests: a chat that records what is posted, and an agent whose
// sessions answer from a script and can be held open.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/toolbox/toolbox.h"
#include "base/context.h"
#include "bridge/internal/respond/agent.h"
#include "bridge/internal/respond/responder.h"

namespace vostrel::bridge::respond::testing {

inline const Error ErrNoSuchChannel = Error::Sentinel("fake: no such channel");

// Waits (really, up to 10 s) on cv until pred holds; returns whether it did.
template <typename Pred>
bool Await(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  return cv.wait_for(lock, std::chrono::seconds(10), pred);
}

// The people of the tests' chats: the co-worker itself, its owner, colleagues, somebody from
// outside the company and another co-worker.
inline const hub::Person kSelf{
    .UserID = "u-self", .Email = "ada.bot@example.com", .Name = "Ada Bot"};
inline const hub::Person kOwner{.UserID = "u-own", .Email = "olga@example.com", .Name = "Olga"};
inline const hub::Person kBob{.UserID = "u-bob", .Email = "bob@example.com", .Name = "Bob"};
inline const hub::Person kListed{.UserID = "u-lis", .Email = "lisa@example.com", .Name = "Lisa"};
inline const hub::Person kStranger{.UserID = "u-str", .Email = "sam@example.com", .Name = "Sam"};
inline const hub::Person kGuest{.UserID = "u-guest", .Email = "gus@outside.org", .Name = "Gus"};
inline const hub::Person kOtherBot{
    .UserID = "u-bot", .Email = "bot@example.com", .Name = "Other", .Agent = true};

struct Posted {
  std::string channel;
  std::string text;
  bool operator==(const Posted&) const = default;
};

class RecordingHub : public Hub {
 public:
  RecordingHub(std::string self_id, std::string self_email)
      : self_id_(std::move(self_id)), self_email_(std::move(self_email)) {}

  void AddPerson(hub::Person p) {
    std::lock_guard lock(mu_);
    people_[p.UserID] = std::move(p);
  }
  void AddChannel(hub::Channel c) {
    std::lock_guard lock(mu_);
    channels_[c.ID] = std::move(c);
  }
  // Person calls wait while held; entered counts the calls that reached it.
  void HoldPerson(bool hold) {
    {
      std::lock_guard lock(mu_);
      hold_person_ = hold;
    }
    cv_.notify_all();
  }
  bool AwaitPersonCalls(int n) {
    std::unique_lock lock(mu_);
    return Await(lock, cv_, [&] { return person_calls_ >= n; });
  }
  bool AwaitPosts(size_t n) {
    std::unique_lock lock(mu_);
    return Await(lock, cv_, [&] { return posts_.size() >= n; });
  }
  std::vector<Posted> Posts() const {
    std::lock_guard lock(mu_);
    return posts_;
  }
  // Posts fail with err from now on; nullopt lets them through again.
  void FailPosts(std::optional<Error> err) {
    std::lock_guard lock(mu_);
    post_error_ = std::move(err);
  }

  Result<hub::Channel> Channel(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return ErrNoSuchChannel;
    return it->second;
  }
  std::optional<hub::Person> Person(const Context&, const std::string& id) override {
    std::unique_lock lock(mu_);
    ++person_calls_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_person_; });
    auto it = people_.find(id);
    if (it == people_.end()) return std::nullopt;
    return it->second;
  }
  Result<> Post(const Context&, const std::string& channel, const std::string& text) override {
    {
      std::lock_guard lock(mu_);
      if (post_error_) return *post_error_;
      posts_.push_back({channel, text});
    }
    cv_.notify_all();
    return Ok();
  }
  Result<> Progress(const Context&, const std::string&, const std::string&, const std::string&,
                    bool) override {
    return Ok();
  }
  std::pair<std::string, std::string> Self() const override { return {self_id_, self_email_}; }

 private:
  const std::string self_id_;
  const std::string self_email_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, hub::Person> people_;     // guarded by mu_
  std::map<std::string, hub::Channel> channels_;  // guarded by mu_
  std::vector<Posted> posts_;                     // guarded by mu_
  bool hold_person_ = false;                      // guarded by mu_
  int person_calls_ = 0;                          // guarded by mu_
  std::optional<Error> post_error_;               // guarded by mu_
};

// The owners' desktop: notes each permission request it is shown and each one it is told is
// over.
class RecordingDesktop {
 public:
  std::function<void(const Request&)> OnPermission() {
    return [this](const Request& req) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
    };
  }
  std::function<void(const std::string&)> OnPermissionDone() {
    return [this](const std::string& id) {
      std::lock_guard lock(mu_);
      done_.push_back(id);
    };
  }
  // The nth request shown (from 1).
  std::optional<Request> AwaitRequest(size_t n) {
    std::unique_lock lock(mu_);
    if (!Await(lock, cv_, [&] { return requests_.size() >= n; })) return std::nullopt;
    return requests_[n - 1];
  }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The ids of the requests that are over, in the order they ended.
  std::vector<std::string> Done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    requests_.clear();
    done_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Request> requests_;  // guarded by mu_
  std::vector<std::string> done_;  // guarded by mu_
};

// What a prompt returns: a reply, an error, or, with wait_for_end, the context's end.
struct Script {
  std::optional<Reply> reply{};
  std::optional<Error> error{};
  bool wait_for_end = false;
};

class ScriptedAgent : public Agent {
 public:
  class FakeSession : public Session {
   public:
    FakeSession(ScriptedAgent* a, size_t index, std::string id)
        : a_(a), index_(index), id_(std::move(id)) {}
    void Close() override {
      std::lock_guard lock(a_->mu_);
      a_->closed_[index_] = true;
      a_->cv_.notify_all();
    }
    std::string ID() const override { return id_; }
    Result<Reply> Prompt(const Context& ctx, const std::string& text, const StepFunc&) override {
      return a_->OnPrompt(ctx, text);
    }

   private:
    ScriptedAgent* a_;
    const size_t index_;
    const std::string id_;
  };

  // Prompts wait while held until let through one by one or their context ends.
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Let(int n = 1) {
    {
      std::lock_guard lock(mu_);
      permits_ += n;
    }
    cv_.notify_all();
  }
  void Unhold() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  // Starts of the conversation with this key wait until released.
  void HoldStart(const std::string& key) {
    std::lock_guard lock(mu_);
    held_starts_[key] = true;
  }
  void ReleaseStart(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      held_starts_[key] = false;
    }
    cv_.notify_all();
  }
  void FailStart(Error e) {
    std::lock_guard lock(mu_);
    start_error_ = std::move(e);
  }
  void SetScript(Script s) {
    std::lock_guard lock(mu_);
    script_ = std::move(s);
  }

  bool AwaitPrompts(size_t n) {
    std::unique_lock lock(mu_);
    return Await(lock, cv_, [&] { return prompts_.size() >= n; });
  }
  bool AwaitRunning(int n) {
    std::unique_lock lock(mu_);
    return Await(lock, cv_, [&] { return running_ == n; });
  }
  bool AwaitStartsEntered(int n) {
    std::unique_lock lock(mu_);
    return Await(lock, cv_, [&] { return starts_entered_ >= n; });
  }
  bool AwaitClosed(size_t session) {
    std::unique_lock lock(mu_);
    return Await(lock, cv_, [&] { return session < closed_.size() && closed_[session]; });
  }
  std::vector<std::string> Prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  std::vector<Spec> Starts() const {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int MaxRunning() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  bool Closed(size_t session) const {
    std::lock_guard lock(mu_);
    return session < closed_.size() && closed_[session];
  }

  Result<std::unique_ptr<Session>> Start(const Context& ctx, const Spec& spec) override {
    // A held start must wake when its context ends.
    auto hook = ctx.OnCancel([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++starts_entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_starts_[spec.ChannelID] || ctx.Done(); });
    if (ctx.Done()) return ctx.Err().error();
    if (start_error_) return *start_error_;
    starts_.push_back(spec);
    closed_.push_back(false);
    return std::make_unique<FakeSession>(this, closed_.size() - 1,
                                         spec.Resume.empty() ? spec.SessionID : spec.Resume + "+");
  }

 private:
  Result<Reply> OnPrompt(const Context& ctx, const std::string& text) {
    auto hook = ctx.OnCancel([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    prompts_.push_back(text);
    ++running_;
    max_running_ = std::max(max_running_, running_);
    cv_.notify_all();
    const Script s = script_;
    cv_.wait(lock, [&] { return !hold_ || permits_ > 0 || ctx.Done(); });
    if (hold_ && permits_ > 0 && !ctx.Done()) --permits_;
    if (s.wait_for_end) cv_.wait(lock, [&] { return ctx.Done(); });
    --running_;
    cv_.notify_all();
    if (ctx.Done()) return ctx.Err().error();
    if (s.error) return *s.error;
    return s.reply.value_or(Reply{.Text = "ok"});
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> prompts_;         // guarded by mu_
  std::vector<Spec> starts_;                 // guarded by mu_
  std::vector<bool> closed_;                 // guarded by mu_; per started session
  std::map<std::string, bool> held_starts_;  // guarded by mu_
  std::optional<Error> start_error_;         // guarded by mu_
  Script script_;                            // guarded by mu_
  bool hold_ = false;                        // guarded by mu_
  int permits_ = 0;                          // guarded by mu_
  int running_ = 0;                          // guarded by mu_
  int max_running_ = 0;                      // guarded by mu_
  int starts_entered_ = 0;                   // guarded by mu_
};

// A document suite with a fixed tool list that notes every call and answers from a table.
class FakeSuite : public Suite {
 public:
  struct Called {
    std::string requester;
    std::string tool;
    std::string args;
    bool harness = false;  // the call carried the harness mark
    bool operator==(const Called&) const = default;
  };

  void SetTools(Result<std::vector<agent::suite::Tool>> tools) {
    std::lock_guard lock(mu_);
    tools_ = std::move(tools);
  }
  // What a call of the tool returns; unknown tools answer "ok".
  void SetResult(const std::string& tool, std::string text, bool is_error) {
    std::lock_guard lock(mu_);
    results_[tool] = {std::move(text), is_error};
  }
  // What list_new_comments answers: one per call, the last one repeated ("[]" without any).
  void Feed(std::vector<std::pair<std::string, bool>> answers) {
    std::lock_guard lock(mu_);
    feed_ = std::move(answers);
  }
  std::vector<Called> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Called> Calls(std::string_view tool) const {
    std::lock_guard lock(mu_);
    std::vector<Called> out;
    for (const auto& c : calls_) {
      if (c.tool == tool) out.push_back(c);
    }
    return out;
  }
  // Waits (up to ten seconds) until the tool was called n times.
  bool AwaitCalls(std::string_view tool, size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return CountLocked(tool) >= n; });
  }
  // The deadline of the last Tools call's context.
  std::optional<TimePoint> ToolsDeadline() const {
    std::lock_guard lock(mu_);
    return tools_deadline_;
  }

  std::pair<std::string, bool> Call(const Context& ctx, std::string_view requester,
                                    std::string_view tool, std::string_view args) override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(requester), std::string(tool), std::string(args),
                      agent::toolbox::IsHarnessCall(ctx)});
    cv_.notify_all();
    if (tool == "list_new_comments") {
      if (feed_.empty()) return {"[]", false};
      return feed_[std::min(CountLocked(tool), feed_.size()) - 1];
    }
    auto it = results_.find(std::string(tool));
    if (it == results_.end()) return {"ok", false};
    return it->second;
  }
  void SetNotes(std::vector<std::string> notes) {
    std::lock_guard lock(mu_);
    notes_ = std::move(notes);
  }
  std::vector<std::string> Notes() override {
    std::lock_guard lock(mu_);
    return notes_;
  }
  Result<std::vector<agent::suite::Tool>> Tools(const Context& ctx) override {
    std::lock_guard lock(mu_);
    tools_deadline_ = ctx.Deadline();
    return tools_;
  }

 private:
  size_t CountLocked(std::string_view tool) const {
    size_t n = 0;
    for (const auto& c : calls_) n += c.tool == tool;
    return n;
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Result<std::vector<agent::suite::Tool>> tools_ =
      std::vector<agent::suite::Tool>{};                         // guarded by mu_
  std::map<std::string, std::pair<std::string, bool>> results_;  // guarded by mu_
  std::vector<std::pair<std::string, bool>> feed_;               // guarded by mu_
  std::vector<Called> calls_;                                    // guarded by mu_
  std::optional<TimePoint> tools_deadline_;                      // guarded by mu_
  std::vector<std::string> notes_;                               // guarded by mu_
};

}  // namespace vostrel::bridge::respond::testing
