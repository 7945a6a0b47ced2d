#pragma once
// Fakes for the mail and comment tests: a mailbox, a document suite that serves a scripted
// comment feed, and markers kept in memory.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/toolbox/toolbox.h"
#include "bridge/internal/respond/features.h"
#include "bridge/internal/respond/testing/fakes.h"

namespace vostrel::bridge::respond::testing {

// A mailbox whose list and reply outcomes the test sets. Pending calls can be held until let
// through one by one.
class FakeMail : public MailSource {
 public:
  struct Sent {
    std::string id;
    std::string text;
    bool operator==(const Sent&) const = default;
  };

  void SetLetters(std::vector<mailbox::Message> letters) {
    std::lock_guard lock(mu_);
    letters_ = std::move(letters);
  }
  void FailPending(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    pending_error_ = std::move(e);
  }
  // The outcomes of the next replies, in order; a reply beyond them succeeds.
  void ReplyOutcomes(std::deque<std::optional<Error>> outcomes) {
    std::lock_guard lock(mu_);
    reply_outcomes_ = std::move(outcomes);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Let() {
    {
      std::lock_guard lock(mu_);
      ++permits_;
    }
    cv_.notify_all();
  }
  // A note kept with each Pending call, as it was when the call came.
  void SetNote(int note) {
    std::lock_guard lock(mu_);
    note_ = note;
  }
  bool AwaitPending(size_t n) {
    std::unique_lock lock(mu_);
    return Await(lock, cv_, [&] { return notes_.size() >= n; });
  }
  bool AwaitReplies(size_t n) {
    std::unique_lock lock(mu_);
    return Await(lock, cv_, [&] { return replies_.size() >= n; });
  }
  std::vector<int> Notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  size_t PendingCalls() const {
    std::lock_guard lock(mu_);
    return notes_.size();
  }
  std::vector<Sent> Replies() const {
    std::lock_guard lock(mu_);
    return replies_;
  }

  Result<std::vector<mailbox::Message>> Pending(const Context& ctx, int limit) override {
    auto hook = ctx.OnCancel([this] {
      { std::lock_guard lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    notes_.push_back(note_);
    limits_.push_back(limit);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_ || permits_ > 0 || ctx.Done(); });
    if (ctx.Done()) return ctx.Err().error();
    if (hold_) --permits_;
    if (pending_error_) return *pending_error_;
    return letters_;
  }
  Result<> Reply(const Context&, std::string_view id, std::string_view text) override {
    std::optional<Error> outcome;
    {
      std::lock_guard lock(mu_);
      replies_.push_back({std::string(id), std::string(text)});
      if (!reply_outcomes_.empty()) {
        outcome = reply_outcomes_.front();
        reply_outcomes_.pop_front();
      }
    }
    cv_.notify_all();
    if (outcome) return *outcome;
    return Ok();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<mailbox::Message> letters_;            // guarded by mu_
  std::optional<Error> pending_error_;               // guarded by mu_
  std::deque<std::optional<Error>> reply_outcomes_;  // guarded by mu_
  std::vector<Sent> replies_;                        // guarded by mu_
  std::vector<int> notes_;                           // guarded by mu_; one per Pending call
  std::vector<int> limits_;                          // guarded by mu_
  int note_ = 0;                                     // guarded by mu_
  bool hold_ = false;                                // guarded by mu_
  int permits_ = 0;                                  // guarded by mu_
};

// Markers in memory; reads can be made to fail.
class MemoryMarkers : public Markers {
 public:
  void Put(std::string name, std::string value) {
    std::lock_guard lock(mu_);
    values_[std::move(name)] = std::move(value);
  }
  std::string Get(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(name);
    return it == values_.end() ? std::string() : it->second;
  }
  void FailReads(std::optional<Error> e) {
    std::lock_guard lock(mu_);
    read_error_ = std::move(e);
  }
  Result<std::string> Marker(const Context&, std::string_view name) override {
    std::lock_guard lock(mu_);
    if (read_error_) return *read_error_;
    auto it = values_.find(std::string(name));
    return it == values_.end() ? std::string() : it->second;
  }
  Result<> SetMarker(const Context&, std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    values_[std::string(name)] = std::string(value);
    return Ok();
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;  // guarded by mu_
  std::optional<Error> read_error_;            // guarded by mu_
};

}  // namespace vostrel::bridge::respond::testing
