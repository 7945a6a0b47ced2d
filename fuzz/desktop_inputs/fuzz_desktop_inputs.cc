// What the front end hands the desktop core and what the accounts registry reads from disk.
// The front end's records must decode without throwing, and whatever decodes must survive
// writing and reading back unchanged; the text helpers must take any bytes. The same bytes are
// tried as an accounts.json: Open either refuses it or reads it, and never deletes anything.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "base/text.h"
#include "desktop/internal/accounts/accounts.h"
#include "desktop/internal/shell/helpers.h"
#include "desktop/internal/shell/json.h"

namespace {

template <typename T, typename F>
void RoundTrip(const vostrel::json::Json& j, F read) {
  auto v = read(j);
  if (!v) return;
  auto again = read(vostrel::json::Json::parse(vostrel::shell::EncodeJson(*v)));
  if (!again || !(*again == *v)) std::abort();
}

std::string Root() {
  static const std::string root = [] {
    std::string dir = std::filesystem::temp_directory_path() /
                      ("fuzz-desktop-inputs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    return dir;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vostrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)shell::KindFor(text);
  (void)shell::UTF16Len(text);
  std::string cut = shell::Excerpt(text, 8);
  if (text::RuneCount(cut) > 9) std::abort();

  auto parsed = json::Parse(text);
  if (parsed) {
    RoundTrip<shell::OutgoingFile>(*parsed, shell::OutgoingFileFromJson);
    RoundTrip<shell::SendOptions>(*parsed, shell::SendOptionsFromJson);
    RoundTrip<shell::CallRecord>(*parsed, shell::CallRecordFromJson);
    RoundTrip<shell::File>(*parsed, shell::FileFromJson);
  }

  const std::string root = Root();
  {
    std::ofstream out(root + "/accounts.json", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto reg = accounts::Registry::Open(root);
  if (reg) {
    for (const auto& r : (*reg)->List()) {
      if (r.ID.size() != 36) std::abort();  // only canonical ids are ever taken
    }
  }
  return 0;
}
