/*
 * Stands in for a real dialog by recording each request and giving out a prepared answer once,
 * with one mutex over all its state.
 */
#include "desktop/internal/webshell/filedialog.h"

#include <utility>

namespace vostrel::webshell {

Result<std::vector<std::string>> ScriptedFileDialog::OpenFiles(const Context&,
                                                               const OpenFilesOptions& options) {
  std::lock_guard l(mu_);
  ++opened_;
  last_ = options;
  if (!next_) return std::vector<std::string>{};
  Result<std::vector<std::string>> answer = std::move(*next_);
  // Moving the value out leaves the optional engaged, so without this the next call would answer
  // again instead of cancelling.
  next_.reset();
  return answer;
}

void ScriptedFileDialog::SetNext(Result<std::vector<std::string>> answer) {
  std::lock_guard l(mu_);
  next_ = std::move(answer);
}

std::optional<OpenFilesOptions> ScriptedFileDialog::LastOptions() {
  std::lock_guard l(mu_);
  return last_;
}

int ScriptedFileDialog::Opened() {
  std::lock_guard l(mu_);
  return opened_;
}

}  // namespace vostrel::webshell
