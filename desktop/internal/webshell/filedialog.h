#pragma once
// The file-open dialog the native services ask for paths, and a scripted one for tests and for
// runs without a window (the loopback bridge). The window's own dialog is Shell::Files().
//
// The paths a dialog answers are the user's files: nothing here logs them.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vostrel::webshell {

struct OpenFilesOptions {
  std::string title;
  bool multiple = false;         // several files at once
  bool folders = false;          // folders can be chosen (files always can)
  bool create_folders = true;    // the dialog offers to make a folder
  bool resolve_aliases = false;  // answer where a symbolic link points instead of the link
  std::string start_folder{};    // where the dialog opens; empty: wherever it opens by itself
};

class FileDialog {
 public:
  virtual ~FileDialog() = default;
  // Blocks until the user closes the dialog. Answers the chosen paths in the dialog's order, or
  // none when the user cancelled. The dialog's own failures are errors.
  virtual Result<std::vector<std::string>> OpenFiles(const Context& ctx,
                                                     const OpenFilesOptions& options) = 0;
};

// Answers what it was told to answer next; cancels (no paths) when told nothing. Safe from any
// thread.
class ScriptedFileDialog : public FileDialog {
 public:
  Result<std::vector<std::string>> OpenFiles(const Context& ctx,
                                             const OpenFilesOptions& options) override;

  // The next answer (and only the next one).
  void SetNext(Result<std::vector<std::string>> answer);
  // The options of the last OpenFiles, if any came.
  std::optional<OpenFilesOptions> LastOptions();
  // How many times OpenFiles ran.
  int Opened();

 private:
  std::mutex mu_;
  std::optional<Result<std::vector<std::string>>> next_;  // guarded by mu_
  std::optional<OpenFilesOptions> last_;                  // guarded by mu_
  int opened_ = 0;                                        // guarded by mu_
};

}  // namespace vostrel::webshell
