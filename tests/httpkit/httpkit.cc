/*
 * Reads recorded requests and matches their targets without any network code. MatchPattern splits
 * pattern and path into segments and decodes only the captured ones, while ParseQuery cuts a query
 * into pairs and decodes both halves. Both rely on Unescape, which differs between them only in
 * whether a plus means a space.
 */
#include "tests/httpkit/httpkit.h"

#include <cctype>
#include <vector>

namespace vostrel::httpkit {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path must not be empty, as substr(1) would throw. Empty segments are kept: "/v1/a//b" gives
// "v1", "a", "", "b", and "/" gives one empty part.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t start = 1;  // skip the leading "/"
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(path.substr(start));
      break;
    }
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because tolower is undefined for negative values, which
  // bytes above 0x7f can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string RecordedRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

std::string RecordedRequest::Path() const { return target.substr(0, target.find('?')); }

std::string RecordedRequest::RawQuery() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string() : target.substr(q + 1);
}

bool Unescape(std::string_view in, std::string* out, bool plus_is_space) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%41" passes with i = 0 and size 3, "%4" fails.
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

bool MatchPattern(std::string_view pattern, std::string_view path,
                  std::map<std::string, std::string>* params) {
  if (path.empty() || path[0] != '/') return false;
  auto pp = SplitPath(pattern);
  auto sp = SplitPath(path);
  if (pp.size() != sp.size()) return false;
  // Captures gather here first, so params stays untouched when a later segment fails to match.
  std::map<std::string, std::string> found;
  for (size_t i = 0; i < pp.size(); ++i) {
    std::string_view p = pp[i];
    if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
      std::string value;
      // Decoding after the split keeps an escaped slash inside its segment: "a%2Fb" is captured as
      // "a/b".
      if (sp[i].empty() || !Unescape(sp[i], &value, false)) return false;
      found[std::string(p.substr(1, p.size() - 2))] = std::move(value);
    } else if (p != sp[i]) {
      return false;
    }
  }
  *params = std::move(found);
  return true;
}

std::map<std::string, std::string> ParseQuery(std::string_view query) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    std::string_view kv =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    size_t eq = kv.find('=');
    std::string k, v;
    // Without "=", eq is npos and the whole piece becomes the key, with an empty value.
    Unescape(kv.substr(0, eq), &k, true);
    if (eq != std::string_view::npos) Unescape(kv.substr(eq + 1), &v, true);
    out[k] = v;
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace vostrel::httpkit
