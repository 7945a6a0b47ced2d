/*
 * Builds the hook through which the responder joins voice calls. New fills in missing factories
 * and returns a closure that, for each join, makes the speech and room client, joins, and wraps
 * the session as a sessionCall. Transcript lines pass through CallLines on their way to the mind
 * and at the end of the call.
 */
#include "bridge/livecall/livecall.h"

#include <utility>

#include "agent/call/eleven.h"
#include "bridge/internal/respond/responder.h"

namespace vostrel::bridge::livecall {

namespace {

namespace call = agent::call;

std::vector<respond::CallLine> CallLines(const std::vector<call::Line>& lines) {
  std::vector<respond::CallLine> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    out.push_back({.Speaker = l.Speaker, .Self = l.Self, .Text = l.Text, .Number = l.Number});
  }
  return out;
}

// A joined call session as the responder holds it.
class sessionCall final : public respond::liveCall {
 public:
  explicit sessionCall(std::unique_ptr<call::Session> session) : session_(std::move(session)) {}
  void Leave(const std::string& reason) override { session_->Leave(reason); }
  std::pair<std::vector<respond::CallLine>, std::string> Wait() override {
    call::Session::Ended ended = session_->Wait();
    return {CallLines(ended.Lines), std::move(ended.Reason)};
  }

 private:
  const std::unique_ptr<call::Session> session_;
};

}  // namespace

// Calling back() on an empty vector is undefined, hence the check; the hook itself refuses empty
// names earlier.
std::string Greeting(const std::vector<std::string>& names) {
  return "Hi, it's " + (names.empty() ? std::string() : names.back()) +
         ". Say my name if you need me.";
}

agent::voice::Options SpeechOptions(const respond::Calls& calls) {
  return {.APIKey = calls.ElevenLabsKey,
          .STTModel = calls.STTModel,
          .Language = calls.Language,
          .VoiceID = calls.VoiceID,
          .TTSModel = calls.TTSModel};
}

respond::JoinLiveFunc New(Options opts) {
  if (!opts.NewRtc) {
    // Helper is copied into the factory because opts is moved into the returned hook below, and a
    // reference to it would dangle.
    opts.NewRtc = [helper = opts.Helper]() -> std::shared_ptr<call::Rtc> {
      return std::make_shared<call::HelperRtc>(helper);
    };
  }
  if (!opts.NewSpeech) {
    opts.NewSpeech = [](const respond::Calls& calls) {
      const agent::voice::ElevenLabs el = agent::voice::New(SpeechOptions(calls));
      return Speech{.Ears = std::make_shared<call::elevenEars>(el),
                    .Mouth = std::make_shared<call::elevenMouth>(el)};
    };
  }
  return [opts = std::move(opts)](
             const Context& ctx, const std::string& url, const Secret& token,
             const std::vector<std::string>& names, const respond::Calls& calls,
             respond::MindFunc mind) -> Result<std::shared_ptr<respond::liveCall>> {
    // Checked before either factory runs, so a refused join creates no speech or room client.
    if (names.empty()) return ErrNoName;
    Speech speech = opts.NewSpeech(calls);
    call::Options o;
    o.URL = url;
    o.Token = token;
    o.Settings.Names = names;
    o.Ears = std::move(speech.Ears);
    o.Mouth = std::move(speech.Mouth);
    // Wrapping an empty mind would make o.Mind look set, so it is left unset instead.
    if (mind) {
      o.Mind = [mind = std::move(mind)](const Context& mctx, const std::vector<call::Line>& lines) {
        return mind(mctx, CallLines(lines));
      };
    }
    o.Rtc = opts.NewRtc();
    // Zero is passed on as it is, and the participant's own limit then ends the call.
    o.MaxDuration = calls.MaxDuration;
    o.Greeting = Greeting(names);
    o.Log = opts.Log;
    auto session = call::Join(ctx, std::move(o));
    if (!session) return session.error();
    return std::shared_ptr<respond::liveCall>(std::make_shared<sessionCall>(std::move(*session)));
  };
}

bool Install(Options opts) {
  // Returning here leaves any hook set earlier in place.
  if (!call::Available(opts.Helper)) {
    opts.Log.Info("calls are off: the call helper or node is missing");
    return false;
  }
  respond::SetJoinLive(New(std::move(opts)));
  return true;
}

}  // namespace vostrel::bridge::livecall
