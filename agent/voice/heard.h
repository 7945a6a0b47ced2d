#pragma once
// What the speech recogniser hands on: one transcript event at a time, and the one-shot channel
// that says why recognition stopped.

#include <memory>
#include <string>

#include "base/result.h"
#include "base/sync.h"

namespace vostrel::agent::voice {

// One recognition event. Final false is a partial transcript of an utterance still being spoken
// (it may change); true is the committed transcript of a finished utterance.
struct Heard {
  std::string Text;
  bool Final = false;

  bool operator==(const Heard&) const = default;
};

// Carries exactly one value, success or the reason reading stopped, and is then closed.
using ErrorChannel = std::shared_ptr<Slot<Result<>>>;

}  // namespace vostrel::agent::voice
