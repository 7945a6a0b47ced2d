#pragma once
// The dispatcher between the front end and the native services, independent of any window
// toolkit. Bound calls are registered under qualified names ("ChatService.State"); each takes a
// JSON array of positional arguments and answers a JSON value or an error whose text is the
// sentence the front end shows. Events (a name and one JSON payload) are emitted from any thread
// to every attached front end: the window and, in development, the loopback bridge.
//
// Call arguments carry passphrases and sign-in codes: nothing here logs or copies them into an
// error text.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/result.h"

namespace vostrel::webshell {

using Json = nlohmann::json;

// No call is registered under the name.
inline const Error ErrUnknownCall = Error::Sentinel("webshell: unknown call");
// The arguments are not an array, or their count or a type does not fit the call.
inline const Error ErrBadArguments = Error::Sentinel("webshell: bad arguments");
// A name is registered twice.
inline const Error ErrDuplicateCall = Error::Sentinel("webshell: call already registered");
// A handler ended with an exception (a fault of the handler, answered instead of a crash).
inline const Error ErrCallFailed = Error::Sentinel("webshell: call failed");

struct Event {
  std::string name;  // "chat:message"
  Json payload;      // the event's one value
};

// How a C++ parameter type is read from one positional JSON argument.
template <typename T>
struct ArgCodec;

template <>
struct ArgCodec<std::string> {
  static constexpr std::string_view kName = "string";
  static bool Decode(const Json& j, std::string* out) {
    if (!j.is_string()) return false;
    *out = j.get_ref<const std::string&>();
    return true;
  }
};
template <>
struct ArgCodec<bool> {
  static constexpr std::string_view kName = "boolean";
  static bool Decode(const Json& j, bool* out) {
    if (!j.is_boolean()) return false;
    *out = j.get<bool>();
    return true;
  }
};
template <>
struct ArgCodec<int64_t> {
  static constexpr std::string_view kName = "integer";
  static bool Decode(const Json& j, int64_t* out);
};
template <>
struct ArgCodec<int> {
  static constexpr std::string_view kName = "integer";
  static bool Decode(const Json& j, int* out);
};
template <>
struct ArgCodec<double> {
  static constexpr std::string_view kName = "number";
  static bool Decode(const Json& j, double* out) {
    if (!j.is_number()) return false;
    *out = j.get<double>();
    return true;
  }
};
// Any JSON value (records are read by the handler itself).
template <>
struct ArgCodec<Json> {
  static constexpr std::string_view kName = "JSON value";
  static bool Decode(const Json& j, Json* out) {
    *out = j;
    return true;
  }
};

// "webshell: <call>: argument <n> must be a <kind>, got <kind>" as an ErrBadArguments error.
Error BadArgument(std::string_view call, size_t index, std::string_view want, const Json& got);

struct DispatcherConfig {
  // Most calls run at once on the dispatcher's workers; more wait in line. 0: 16.
  size_t max_workers = 0;
};

class Dispatcher {
 public:
  // A handler gets the call's context and the arguments, an array whose length was checked.
  using Handler = std::function<Result<Json>(const Context&, const Json& args)>;
  using Listener = std::function<void(const Event&)>;
  using Done = std::function<void(Result<Json>)>;

  using Config = DispatcherConfig;
  static std::unique_ptr<Dispatcher> New(Config config = {});
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Registers a handler taking exactly `arity` arguments.
  Result<> Register(std::string name, size_t arity, Handler handler);

  // Registers a typed handler: fn(const Context&, A...) -> Result<Json>. The arguments are
  // checked against A... (count, then each type) before fn runs.
  template <typename... A, typename F>
  Result<> Bind(std::string name, F fn) {
    std::string call = name;
    return Register(std::move(name), sizeof...(A),
                    [call, fn = std::move(fn)](const Context& ctx, const Json& args) {
                      return Apply<A...>(call, fn, ctx, args, std::index_sequence_for<A...>{});
                    });
  }

  // The registered names, sorted.
  std::vector<std::string> Names() const;

  // Runs a call on the calling thread.
  Result<Json> Call(const Context& ctx, std::string_view name, const Json& args) const;

  // Runs a call on one of the dispatcher's workers and hands its answer to `done` there. The
  // call's context is cancelled only by Close. After Close, `done` gets ErrClosed at once.
  void CallAsync(std::string name, Json args, Done done);

  // Attaches a front end; returns its id for Unsubscribe.
  uint64_t Subscribe(Listener listener);
  // Detaches it. A listener already being called by an Emit on another thread may finish that
  // one call after Unsubscribe returns.
  void Unsubscribe(uint64_t id);
  // Calls every attached listener with the event, one after another, on the calling thread and
  // with no lock held. Listeners must not block: they hand the event on to their front end.
  void Emit(std::string_view name, Json payload);

  // Fails the calls still waiting for a worker with ErrClosed, cancels the running ones' context
  // and joins the workers. Idempotent. Must not be called from a handler or a `done`.
  void Close();

 private:
  explicit Dispatcher(Config config);

  template <typename... A, typename F, size_t... I>
  static Result<Json> Apply(const std::string& call, const F& fn, const Context& ctx,
                            const Json& args, std::index_sequence<I...>) {
    std::tuple<A...> values;
    std::optional<Error> bad;
    (void)((DecodeOne<A>(call, I, args[I], &std::get<I>(values), &bad)) && ...);
    if (bad) return *bad;
    return fn(ctx, std::move(std::get<I>(values))...);
  }
  template <typename T>
  static bool DecodeOne(const std::string& call, size_t index, const Json& j, T* out,
                        std::optional<Error>* bad) {
    if (ArgCodec<T>::Decode(j, out)) return true;
    *bad = BadArgument(call, index, ArgCodec<T>::kName, j);
    return false;
  }

  struct Entry {
    size_t arity = 0;
    Handler handler;
  };
  struct Job {
    std::string name;
    Json args;
    Done done;
  };
  void Work();

  const Config config_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex calls_mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> calls_;  // guarded by calls_mu_

  std::mutex listeners_mu_;
  uint64_t next_listener_ = 1;                               // guarded by listeners_mu_
  std::map<uint64_t, std::shared_ptr<Listener>> listeners_;  // guarded by listeners_mu_

  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<Job> queue_;             // guarded by work_mu_
  size_t idle_ = 0;                   // workers waiting for a job; guarded by work_mu_
  bool closed_ = false;               // guarded by work_mu_
  std::vector<std::thread> workers_;  // guarded by work_mu_; joined by Close
};

}  // namespace vostrel::webshell
