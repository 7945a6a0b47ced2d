// Screen sharing during a computer task: the person a task in a two-member direct message is for
// is offered the computer's screen while the task runs; their screen requests reach the share.
#include "agent/screenshare/screenshare.h"

#include "bridge/internal/respond/computer.h"

namespace vostrel::bridge::respond {

void Responder::offerScreen(const Context& ctx, const std::shared_ptr<computerJob>& job,
                            const hub::Channel& channel, const log::Logger& log) {
  auto screen = std::dynamic_pointer_cast<agent::screenshare::Screen>(opts_.Computer->Desk);
  auto* controls = dynamic_cast<Controls*>(opts_.Hub);
  if (!screen || !controls) return;
  if (channel.Kind != "dm" || channel.MemberCount != 2) return;
  const std::string channel_id = job->channelID;
  auto session = agent::screenshare::Session::Start(
      ctx, {.Screen = screen,
            .Send = [controls, channel_id](const Context& sctx, const payload::Control& control)
                -> Result<> { return controls->Control(sctx, channel_id, control); },
            .ChannelID = channel_id,
            .Self = opts_.Hub->Self().first,
            .Member = job->requesterID,
            .Log = log.Component("screenshare"),
            .Clock = &clock_});
  std::shared_ptr<agent::screenshare::Session> shared(std::move(session));
  std::lock_guard lock(deskMu_);
  job->screen = std::move(shared);
}

void Responder::withdrawScreen(const Context& ctx, const std::shared_ptr<computerJob>& job) {
  std::shared_ptr<agent::screenshare::Session> screen;
  {
    std::lock_guard lock(deskMu_);
    screen = std::move(job->screen);
    job->screen.reset();
  }
  if (screen) screen->Stop(ctx);
}

void Responder::Screen(const Context& ctx, const std::string& channel_id,
                       const std::string& user_id, const payload::Control& control) {
  std::shared_ptr<agent::screenshare::Session> screen;
  {
    std::lock_guard lock(deskMu_);
    if (desk_ && desk_->channelID == channel_id) screen = desk_->screen;
  }
  if (!screen) return;
  // The hub's delivery never waits for a viewer link.
  Go([screen, hctx = WithoutCancel(ctx), channel_id, user_id, control] {
    screen->Handle(hctx, channel_id, user_id, control);
  });
}

}  // namespace vostrel::bridge::respond
