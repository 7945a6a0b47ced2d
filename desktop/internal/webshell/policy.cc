/*
 * Decides by the text of an address alone whether it stays in the window, goes to the desktop's
 * opener or is refused. SplitScheme and Authority take the address apart, IsAppOrigin and
 * IsExternalURL judge the parts, and the navigation, permission and opener functions rest on those
 * two. An address that does not parse fails both tests.
 */
#include "desktop/internal/webshell/policy.h"

#include <cctype>

#include "base/format.h"

namespace vostrel::webshell {

namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: tolower is undefined for a negative char, which a UTF-8 byte can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Splits "scheme:rest"; false when there is no valid scheme.
bool SplitScheme(std::string_view uri, std::string_view* scheme, std::string_view* rest) {
  size_t colon = uri.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    // Digits and "+-." may not come first, so text starting with "-" never has a scheme.
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  *scheme = uri.substr(0, colon);
  *rest = uri.substr(colon + 1);
  return true;
}

// The authority of "//authority/path...", or false when `rest` does not start with "//".
bool Authority(std::string_view rest, std::string_view* authority) {
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  *authority = rest.substr(0, rest.find_first_of("/?#"));
  return true;
}

bool HasSpaceOrControl(std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

bool IsAppOrigin(std::string_view uri) {
  std::string_view scheme, rest, authority;
  if (!SplitScheme(uri, &scheme, &rest) || !EqualNoCase(scheme, kAppScheme)) return false;
  if (!Authority(rest, &authority)) return false;
  // The whole authority is compared, not just the host, so "app:8080" and "evil@app" do not match.
  return EqualNoCase(authority, "app");
}

bool IsExternalURL(std::string_view uri) {
  if (HasSpaceOrControl(uri)) return false;
  std::string_view scheme, rest, authority;
  if (!SplitScheme(uri, &scheme, &rest)) return false;
  if (EqualNoCase(scheme, "http") || EqualNoCase(scheme, "https")) {
    if (!Authority(rest, &authority)) return false;
    // The host part: after any user info, before any port.
    std::string_view host = authority.substr(
        authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
    // A bracketed IPv6 host has colons of its own, so it is left whole; only emptiness is tested
    // next. For ":443" nothing remains and the address is refused.
    if (!host.starts_with("[")) host = host.substr(0, host.find(':'));
    return !host.empty();
  }
  if (EqualNoCase(scheme, "mailto") || EqualNoCase(scheme, "tel")) return !rest.empty();
  return false;
}

Navigation DecideNavigation(std::string_view uri) {
  // "about:blank" must match exactly, case included.
  if (IsAppOrigin(uri) || uri == "about:blank") return Navigation::kAllow;
  if (IsExternalURL(uri)) return Navigation::kOpenExternally;
  return Navigation::kRefuse;
}

bool GrantPermission(const PermissionAsk& ask, std::string_view page_uri) {
  // One refused item refuses the whole request: microphone with screen gets neither.
  if (!IsAppOrigin(page_uri) || ask.screen || ask.other) return false;
  return ask.microphone || ask.camera || ask.device_names;
}

Result<> OpenExternal(std::string_view uri, const Launcher& launch) {
  if (!IsExternalURL(uri)) return ErrNotOpenable;
  // The address is one argument and starts with an accepted scheme, so xdg-open cannot take it for
  // an option.
  return launch({"xdg-open", std::string(uri)});
}

}  // namespace vostrel::webshell
