/*
 * Turns speech recognised in a call into transcript lines, decides which of them the agent should
 * answer, and speaks the answers. A final line goes from heard to ask, which starts answerLoop on
 * a task thread; answer hands the newest lines to the mind, and say speaks the reply. The
 * transcript and the turn-taking state are shared under mu_, which is released before the mind,
 * the mouth or the output is called. New speech or a newer utterance cuts off the current one
 * through stopSpeech_.
 */
#include "agent/call/engine.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <regex>
#include <utility>

#include "base/text.h"

namespace vostrel::agent::call {

std::vector<std::string> splitWords(std::string_view text) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  std::vector<std::string> words;
  icu::UnicodeString word;
  auto flush = [&] {
    if (word.isEmpty()) return;
    std::string out;
    word.toUTF8String(out);
    words.push_back(std::move(out));
    word.remove();
  };
  for (int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    if (u_isalpha(c) || u_isdigit(c) || c == U'\'') {
      word.append(c);
    } else {
      flush();
    }
    i += U16_LENGTH(c);
  }
  flush();
  return words;
}

namespace {

// " w1 w2 ... " for the words of text, or "" when it has none.
std::string Framed(std::string_view text) {
  std::vector<std::string> words = splitWords(text);
  if (words.empty()) return "";
  std::string out = " ";
  for (const auto& w : words) out += w + " ";
  return out;
}

// Words separated by white space (strings.Fields).
size_t CountFields(std::string_view s) {
  size_t n = 0;
  bool in_word = false;
  while (!s.empty()) {
    const text::Rune r = text::DecodeRune(s);
    const bool space = text::IsSpace(r.value);
    if (!space && !in_word) ++n;
    in_word = !space;
    s.remove_prefix(r.width);
  }
  return n;
}

}  // namespace

bool addressed(std::string_view text, const std::vector<std::string>& names) {
  const std::string said = Framed(text);
  if (said.empty()) return false;
  for (const auto& name : names) {
    const std::string n = Framed(name);
    // A name without words frames to "", which find would report in any text, hence the check. The
    // framing spaces keep " scout " from matching inside " scouts ".
    if (!n.empty() && said.find(n) != std::string::npos) return true;
  }
  return false;
}

bool leavePhrase(std::string_view text) {
  static const std::regex kLeave(R"(\b(leave( the call| now)?|drop off|hang up|disconnect)\b)",
                                 std::regex::ECMAScript | std::regex::icase);
  return std::regex_search(text.begin(), text.end(), kLeave);
}

bool Tasks::Go(std::function<void()> fn) {
  std::lock_guard l(mu_);
  if (closed_) return false;
  threads_.emplace_back(std::move(fn));
  return true;
}

void Tasks::Drain() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    // Joining happens after mu_ is released, so a running task can still call Go without deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void Tasks::Close() {
  std::vector<std::thread> threads;
  {
    std::lock_guard l(mu_);
    // Set under the same lock as the swap: a concurrent Go either has its thread in the swapped
    // list or is refused.
    closed_ = true;
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

engine::engine(const Context& call_ctx, const Settings& settings, std::shared_ptr<Mouth> mouth,
               Mind mind, std::shared_ptr<Output> output, log::Logger log, Tasks& tasks)
    : ctx_(call_ctx),
      settings_(settings),
      mouth_(std::move(mouth)),
      mind_(std::move(mind)),
      output_(std::move(output)),
      log_(std::move(log)),
      tasks_(tasks) {}

std::unique_ptr<engine> newEngine(const Context& call_ctx, Settings settings,
                                  std::shared_ptr<Mouth> mouth, Mind mind,
                                  std::shared_ptr<Output> output, log::Logger log, Tasks& tasks) {
  if (settings.FollowUp <= Duration::zero()) settings.FollowUp = Seconds(8);
  if (settings.Window <= 0) settings.Window = 80;
  // AppendLocked casts MaxLines to size_t, so it must be positive: 0 would drop each line as it is
  // added.
  if (settings.MaxLines <= 0) settings.MaxLines = 4000;
  return std::make_unique<engine>(call_ctx, settings, std::move(mouth), std::move(mind),
                                  std::move(output), std::move(log), tasks);
}

void engine::AppendLocked(Line line) {
  line.Number = ++numbered_;
  lines_.push_back(std::move(line));
  while (lines_.size() > static_cast<size_t>(settings_.MaxLines)) lines_.pop_front();
}

void engine::heard(const std::string& speaker, const std::string& text, bool final) {
  if (!final) {
    // A partial result of one word, such as "okay", lets the agent go on; two words cut it off.
    if (CountFields(text) >= 2) interrupt();
    return;
  }
  interrupt();
  bool is_addressed = false;
  {
    std::lock_guard l(mu_);
    const TimePoint t = now();
    AppendLocked(Line{.Speaker = speaker, .Self = false, .Text = text, .At = t});
    is_addressed = addressed(text, settings_.Names);
    // Strictly less: with 8 s, the same speaker 5 s after the agent stopped is a follow-up, 9 s
    // after is not. Until the agent has spoken, spokeAt_ is empty and nothing is.
    const bool follow_up = speaker == lastAsker_ && spokeAt_ && t - *spokeAt_ < settings_.FollowUp;
    if (!is_addressed && !follow_up) return;
    lastAsker_ = speaker;
  }
  // A follow-up alone cannot make the agent leave; the line must name it too. mu_ is released by
  // now because say locks it.
  if (is_addressed && leavePhrase(text)) {
    log_.Info("asked to leave the call", {{"by", speaker}});
    say(std::string(kLeaveSentence));
    leave("asked to leave by " + speaker);
    return;
  }
  ask();
}

void engine::ask() {
  {
    std::lock_guard l(mu_);
    if (answering_) {
      // However many requests arrive during an answer, they set one flag and lead to one further
      // answer.
      pending_ = true;
      return;
    }
    answering_ = true;
  }
  if (!tasks_.Go([this] { answerLoop(); })) {
    std::lock_guard l(mu_);
    answering_ = false;
  }
}

void engine::answerLoop() {
  for (;;) {
    answer();
    // pending_ is tested and answering_ cleared under one lock. Otherwise an ask in between would
    // set pending_ with no loop left to read it.
    std::lock_guard l(mu_);
    if (pending_ && !ctx_.Done()) {
      pending_ = false;
      continue;
    }
    pending_ = false;
    answering_ = false;
    return;
  }
}

void engine::answer() {
  std::vector<Line> window;
  {
    std::lock_guard l(mu_);
    const size_t n = std::min(lines_.size(), static_cast<size_t>(settings_.Window));
    window.assign(lines_.end() - static_cast<std::ptrdiff_t>(n), lines_.end());
  }
  Result<std::string> got = mind_(ctx_, window);
  std::string reply;
  if (got) {
    reply = std::move(*got);
  } else {
    if (ctx_.Done()) return;  // the call ended while the mind was thinking
    log_.Warn("could not answer in the call", {{"error", got.error()}});
    reply = std::string(kApology);
  }
  const std::string_view trimmed = text::TrimSpace(reply);
  if (trimmed.empty()) return;
  say(std::string(trimmed));
}

void engine::say(const std::string& text) {
  auto [uctx, cancel] = WithCancel(ctx_);
  {
    std::lock_guard l(mu_);
    AppendLocked(Line{.Speaker = "", .Self = true, .Text = text, .At = now()});
    // Cancelling the older utterance makes its uctx done, so when it finishes it leaves speaking_
    // and stopSpeech_ to this one.
    if (stopSpeech_) stopSpeech_();
    speaking_ = true;
    stopSpeech_ = cancel;
  }
  Result<> spoke = mouth_->Speak(uctx, text, [out = output_.get()](std::span<const int16_t> s) {
    return out->WriteSample(s);
  });
  if (spoke && !uctx.Done()) {
    (void)output_->WaitForPlayout(uctx);
  } else if (!spoke && !uctx.Done()) {
    log_.Warn("could not speak in the call", {{"error", spoke.error()}});
  }
  {
    std::lock_guard l(mu_);
    // A done uctx means that the call ended, or that interrupt or a newer say already took over
    // these fields; clearing them would leave the newer utterance impossible to interrupt.
    if (!uctx.Done()) {
      speaking_ = false;
      stopSpeech_ = nullptr;
    }
    spokeAt_ = now();
  }
  cancel();
}

void engine::interrupt() {
  bool was_speaking = false;
  CancelFunc stop;
  {
    std::lock_guard l(mu_);
    was_speaking = speaking_;
    stop = std::move(stopSpeech_);
    speaking_ = false;
    stopSpeech_ = nullptr;
  }
  if (!was_speaking) return;
  // The mouth is told to stop before the queue is emptied, so that it does not go on filling it.
  if (stop) stop();
  output_->ClearQueue();
}

std::vector<Line> engine::transcript() {
  std::lock_guard l(mu_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace vostrel::agent::call
