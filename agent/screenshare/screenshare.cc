/*
 * Runs one screen share: a task of its own announces the share at intervals, while Handle answers
 * the member's requests on the caller's thread. Requests and Stop pass through acquire and
 * release, so one of them at a time changes who holds the computer; the offer task takes no turn,
 * and its message may fall between the steps of a request. mu_ is held just long enough to read or
 * flip busy_ and closed_, never across a screen call or a send. Stop closes the share inside its
 * own turn, so a request that gets the turn later finds closed_ set and is refused.
 */
#include "agent/screenshare/screenshare.h"

#include <utility>

#include "base/scope_guard.h"

namespace vostrel::agent::screenshare {
namespace {

using Action = payload::Screen::Action;

constexpr Duration kOfferEvery = Seconds(60);
constexpr Duration kSendTimeout = Seconds(30);

bool IsRequest(Action a) {
  return a == Action::ACTION_WATCH || a == Action::ACTION_TAKE_CONTROL ||
         a == Action::ACTION_HAND_BACK;
}

}  // namespace

Session::Session(Options options)
    : options_(std::move(options)),
      log_(options_.Log.value_or(log::Logger()).Component("screenshare")),
      clock_(options_.Clock ? options_.Clock : &RealClock()) {}

std::unique_ptr<Session> Session::Start(const Context& ctx, Options options) {
  std::unique_ptr<Session> s(new Session(std::move(options)));
  Context loop = WithoutCancel(ctx);
  Session* self = s.get();
  // The raw pointer stays good: the destructor runs Stop, and this task is joined before the
  // members go.
  s->tasks_.Go([self, loop](const Context&) { self->offer(loop); });
  return s;
}

Session::~Session() { Stop(Context::Background(clock_)); }

void Session::offer(const Context& ctx) {
  Ticker ticker(*clock_, kOfferEvery);
  while (true) {
    send(ctx, "", {.action = Action::ACTION_OFFER, .control = options_.Screen->TakenOver()});
    // Never fails: the background context does not end, and Stop sets stop_.
    (void)WaitAny(Context::Background(), {&ticker.C(), &stop_});
    // When a tick and the stop are both ready, the stop wins and no further offer is sent.
    if (stop_.IsSet()) break;
    (void)ticker.C().TryPop();
  }
}

bool Session::acquire(const Context& ctx) {
  // Taking mu_ for a moment before notifying closes a gap: without it, cancellation could land
  // after the waiter has tested ctx.Done() but before it sleeps, and the wake-up would be lost.
  auto hook = ctx.OnCancel([this] {
    { std::lock_guard l(mu_); }
    turnFree_.notify_all();
  });
  std::unique_lock l(mu_);
  turnFree_.wait(l, [&] { return !busy_ || ctx.Done(); });
  // busy_ decides here, not ctx: a caller whose context has ended still gets the turn when it is
  // free.
  if (busy_) return false;
  busy_ = true;
  return true;
}

void Session::release() {
  {
    std::lock_guard l(mu_);
    busy_ = false;
  }
  turnFree_.notify_all();
}

void Session::Stop(const Context& ctx) {
  // Waits for a request being answered, whatever ctx says: the share must end.
  (void)acquire(Context::Background(clock_));
  ScopeGuard turn([this] { release(); });
  {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The loop ignores the caller's cancellation, so stop_ must be set before Wait or Wait would not
  // return. Joining before END is sent keeps an offer from following it.
  stop_.Set();
  tasks_.Wait();
  options_.Screen->HandBack();
  send(ctx, "", {.action = Action::ACTION_END});
}

void Session::Handle(const Context& ctx, std::string_view channel_id, std::string_view sender,
                     const payload::Control& control) {
  if (control.kind != payload::Control::Kind::KIND_SCREEN) return;
  if (channel_id != options_.ChannelID) return;
  // Only the member the share is for controls it; the agent's own messages come back too.
  if (sender.empty() || sender == options_.Self || sender != options_.Member) return;
  const Action action = control.screen_or_empty().action;
  if (!IsRequest(action)) return;
  if (control.request_id.empty()) return;  // an answer could not be matched to it

  if (!acquire(ctx)) return;  // the requester has gone
  ScopeGuard turn([this] { release(); });
  bool closed;
  {
    std::lock_guard l(mu_);
    closed = closed_;
  }
  if (closed) {
    send(ctx, control.request_id,
         {.action = Action::ACTION_REFUSED, .reason = std::string(kFinished)});
    return;
  }
  answer(ctx, control.request_id, action);
}

void Session::answer(const Context& ctx, const std::string& request_id, Action action) {
  Screen& screen = *options_.Screen;
  bool control = false;
  bool took = false;  // this request made the take-over, so a failure undoes it
  switch (action) {
    case Action::ACTION_TAKE_CONTROL:
      took = screen.TakeOver();
      control = true;
      break;
    case Action::ACTION_HAND_BACK:
      screen.HandBack();
      control = false;
      break;
    default:  // a watch request: a person who holds the computer gets a link that controls it
      control = screen.TakenOver();
      break;
  }

  auto link = screen.Viewer(ctx, control);
  if (!link) {
    log_.Warn("could not mint a link to the screen",
              {{"control", control}, {"error", link.error()}});
    if (took) screen.HandBack();
    const bool none = Is(link.error(), desktop::ErrNoViewer);
    send(ctx, request_id,
         {.action = Action::ACTION_REFUSED, .reason = std::string(none ? kNoScreen : kNotNow)});
    return;
  }
  log_.Info("sent a link to the screen", {{"control", control}});
  send(ctx, request_id,
       {.action = Action::ACTION_LINK,
        .url = link->URL,
        .expires_at_unix_ms = link->ExpiresAt == TimePoint{} ? 0 : UnixMillis(link->ExpiresAt),
        .control = link->Control});
  // Taking or handing back can change the holder, so the state is offered now instead of at the
  // next tick, up to 60 s away.
  if (action != Action::ACTION_WATCH) {
    send(ctx, "", {.action = Action::ACTION_OFFER, .control = screen.TakenOver()});
  }
}

void Session::send(const Context& ctx, const std::string& request_id, payload::Screen screen) {
  const Action action = screen.action;
  payload::Control msg{.kind = payload::Control::Kind::KIND_SCREEN,
                       .request_id = request_id,
                       .screen = std::move(screen)};
  // A request or Stop sends while it has the turn, so this limit also bounds how long a Send that
  // honours its context keeps the others waiting.
  auto [sctx, cancel] = WithTimeout(ctx, kSendTimeout);
  ScopeGuard done([&cancel] { cancel(); });
  auto sent = options_.Send(sctx, msg);
  if (!sent) {
    log_.Warn("could not send about the screen",
              {{"action", payload::Name(action)}, {"error", sent.error()}});
  }
}

}  // namespace vostrel::agent::screenshare
