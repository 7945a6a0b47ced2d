#include "agent/brain/brain.h"

namespace vostrel::agent::brain {

namespace {

// A value of this type can only be stored here, so nothing else can set or read the requester.
struct RequesterKey {
  std::string requester;
};
const char kRequesterKey[] = "agent.brain.requester";

}  // namespace

Context WithRequester(const Context& ctx, std::string requester) {
  return WithValue(ctx, kRequesterKey, RequesterKey{std::move(requester)});
}

std::string RequesterFrom(const Context& ctx) {
  const RequesterKey* v = ctx.Value<RequesterKey>(kRequesterKey);
  return v ? v->requester : std::string();
}

}  // namespace vostrel::agent::brain
