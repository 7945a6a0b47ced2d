/*
 * Checks and runs named calls that carry JSON arguments, and fans events out to listeners. Call
 * does the lookup, the argument count check and the handler on the calling thread; CallAsync
 * queues a job, which a worker thread in Work then puts through the same Call. Registered calls,
 * listeners and queued work have a mutex each, released before a handler, listener or completion
 * callback runs. Close ends the workers for good, and the destructor runs it too.
 */
#include "desktop/internal/webshell/dispatcher.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/sync.h"

namespace vostrel::webshell {

namespace {

// The front end's name for a JSON value's kind.
std::string_view KindOf(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

bool DecodeInteger(const Json& j, int64_t lo, int64_t hi, int64_t* out) {
  // This test comes first because is_number_integer is also true for unsigned values:
  // 18446744073709551615 read as int64_t would wrap to -1 and pass the range check. The cast needs
  // hi not to be negative; lo is not needed here.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(hi)) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  if (!j.is_number_integer()) return false;
  int64_t v = j.get<int64_t>();
  if (v < lo || v > hi) return false;
  *out = v;
  return true;
}

}  // namespace

bool ArgCodec<int64_t>::Decode(const Json& j, int64_t* out) {
  return DecodeInteger(j, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       out);
}

// Range-checks in 64 bits before narrowing, so 1 << 40 is refused instead of being cut down to 0.
bool ArgCodec<int>::Decode(const Json& j, int* out) {
  int64_t v = 0;
  if (!DecodeInteger(j, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), &v)) {
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

Error BadArgument(std::string_view call, size_t index, std::string_view want, const Json& got) {
  // The value itself never goes into the text: it may be a passphrase.
  return Error::Wrapping(
      Sprintf("webshell: %s: argument %d must be a %s, got %s", call, index + 1, want, KindOf(got)),
      {ErrBadArguments});
}

std::unique_ptr<Dispatcher> Dispatcher::New(Config config) {
  // With a limit of 0, CallAsync would never start a worker and its jobs would wait until Close.
  if (config.max_workers == 0) config.max_workers = 16;
  return std::unique_ptr<Dispatcher>(new Dispatcher(config));
}

Dispatcher::Dispatcher(Config config) : config_(config) {
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

Dispatcher::~Dispatcher() { Close(); }

Result<> Dispatcher::Register(std::string name, size_t arity, Handler handler) {
  std::lock_guard l(calls_mu_);
  if (calls_.contains(name)) return Wrap(ErrDuplicateCall, "%w: %q", name);
  calls_.emplace(std::move(name), std::make_shared<const Entry>(Entry{arity, std::move(handler)}));
  return Ok();
}

std::vector<std::string> Dispatcher::Names() const {
  std::lock_guard l(calls_mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : calls_) names.push_back(name);
  return names;
}

Result<Json> Dispatcher::Call(const Context& ctx, std::string_view name, const Json& args) const {
  std::shared_ptr<const Entry> entry;
  {
    std::lock_guard l(calls_mu_);
    auto it = calls_.find(name);
    // The shared pointer keeps the entry alive once the lock is gone, so a handler can itself use
    // Call or Register without deadlock.
    if (it != calls_.end()) entry = it->second;
  }
  if (!entry) return Wrap(ErrUnknownCall, "%w %q", name);
  if (!args.is_array()) {
    return Error::Wrapping(
        Sprintf("webshell: %s: arguments must be an array, got %s", name, KindOf(args)),
        {ErrBadArguments});
  }
  // Apply indexes args by position without a bounds check, so the count must match before the
  // handler runs.
  if (args.size() != entry->arity) {
    return Error::Wrapping(
        Sprintf("webshell: %s takes %d argument(s), got %d", name, entry->arity, args.size()),
        {ErrBadArguments});
  }
  try {
    return entry->handler(ctx, args);
  } catch (const std::exception&) {
    // The exception's text is not shown: it could quote an argument.
    return Wrap(ErrCallFailed, "%w: %s", name);
  }
}

void Dispatcher::CallAsync(std::string name, Json args, Done done) {
  {
    std::lock_guard l(work_mu_);
    if (!closed_) {
      queue_.push_back(Job{std::move(name), std::move(args), std::move(done)});
      // Starts a worker only when waiting jobs outnumber idle workers. With one idle worker, a
      // first job adds no thread, but a second one queued before the first is taken does (2 > 1),
      // up to max_workers.
      if (queue_.size() > idle_ && workers_.size() < config_.max_workers) {
        workers_.emplace_back([this] { Work(); });
      }
      work_cv_.notify_one();
      return;
    }
  }
  done(ErrClosed);
}

void Dispatcher::Work() {
  std::unique_lock l(work_mu_);
  while (true) {
    ++idle_;
    work_cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
    --idle_;
    if (closed_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the call runs, so other workers can take jobs meanwhile.
    l.unlock();
    Result<Json> result = Call(ctx_, job.name, job.args);
    job.done(std::move(result));
    l.lock();
  }
}

uint64_t Dispatcher::Subscribe(Listener listener) {
  std::lock_guard l(listeners_mu_);
  uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_shared<Listener>(std::move(listener)));
  return id;
}

void Dispatcher::Unsubscribe(uint64_t id) {
  std::lock_guard l(listeners_mu_);
  listeners_.erase(id);
}

// Copies the shared pointers under the lock, so a listener that is unsubscribed during the loop
// stays alive until the loop is done.
void Dispatcher::Emit(std::string_view name, Json payload) {
  std::vector<std::shared_ptr<Listener>> targets;
  {
    std::lock_guard l(listeners_mu_);
    for (const auto& [id, listener] : listeners_) targets.push_back(listener);
  }
  Event event{std::string(name), std::move(payload)};
  for (const auto& listener : targets) (*listener)(event);
}

void Dispatcher::Close() {
  std::deque<Job> dropped;
  std::vector<std::thread> workers;
  {
    std::lock_guard l(work_mu_);
    if (closed_ && workers_.empty()) return;
    closed_ = true;
    dropped.swap(queue_);
    workers.swap(workers_);
  }
  // Must come before the joins: a handler that waits on its context returns only once it is
  // cancelled.
  cancel_();
  work_cv_.notify_all();
  // Dropped jobs are answered on the closing thread.
  for (Job& job : dropped) job.done(ErrClosed);
  for (std::thread& t : workers) t.join();
}

}  // namespace vostrel::webshell
