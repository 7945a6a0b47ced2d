// Call requests as a page (or anything that reached the loopback bridge with its token) sends
// them: any text must parse or fail cleanly, and the dispatcher must answer any arguments with
// a value or an ErrBadArguments/ErrUnknownCall error, never crash. The same text is tried as a
// request path, an HTML page for the runtime tag and an address for the navigation policy.
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/internal/webshell/assets.h"
#include "desktop/internal/webshell/dispatcher.h"
#include "desktop/internal/webshell/policy.h"
#include "desktop/internal/webshell/runtime.h"

namespace ws = vostrel::webshell;

namespace {

ws::Dispatcher& Calls() {
  static std::unique_ptr<ws::Dispatcher> d = [] {
    auto out = ws::Dispatcher::New();
    auto echo = [](auto&&... v) { return vostrel::Result<ws::Json>(ws::Json::array({v...})); };
    (void)out->Bind<>("A.None", [=](const vostrel::Context&) { return echo(); });
    (void)out->Bind<std::string>("A.Text",
                                 [=](const vostrel::Context&, std::string s) { return echo(s); });
    (void)out->Bind<int, int64_t>(
        "A.Ints", [=](const vostrel::Context&, int a, int64_t b) { return echo(a, b); });
    (void)out->Bind<bool, double, ws::Json>(
        "A.Mixed",
        [=](const vostrel::Context&, bool b, double f, ws::Json j) { return echo(b, f, j); });
    return out;
  }();
  return *d;
}

constexpr ws::EmbeddedFile kFiles[] = {
    {"index.html", "text/html; charset=utf-8", "<html></html>"},
    {"a/b.js", "text/javascript; charset=utf-8", "0"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto call = ws::ParseCallRequest(text)) {
    auto r = Calls().Call(vostrel::Context::Background(), call->name, call->args);
    if (!r && !vostrel::Is(r.error(), ws::ErrBadArguments) &&
        !vostrel::Is(r.error(), ws::ErrUnknownCall)) {
      std::abort();
    }
    if (r && call->args.size() != r->size()) std::abort();  // each handler echoes its arguments
    (void)ws::AnswerEnvelope(r);
  } else if (!vostrel::Is(call.error(), ws::ErrBadArguments)) {
    std::abort();
  }

  ws::Assets assets(kFiles);
  if (auto f = assets.Find(text); f && f->path != "index.html" && f->path != "a/b.js") std::abort();

  const std::string_view tag = "<script></script>";
  std::string page = ws::InjectIntoHead(text, tag);
  if (page.size() != text.size() + tag.size() &&
      page.size() != text.size() + tag.size() + std::string_view("<head></head>").size()) {
    std::abort();
  }

  switch (ws::DecideNavigation(text)) {
    case ws::Navigation::kAllow:
      if (!ws::IsAppOrigin(text) && text != "about:blank") std::abort();
      break;
    case ws::Navigation::kOpenExternally:
      if (ws::IsAppOrigin(text) || !ws::IsExternalURL(text)) std::abort();
      break;
    case ws::Navigation::kRefuse:
      break;
  }
  return 0;
}
