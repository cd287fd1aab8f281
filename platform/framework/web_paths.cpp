/*
 * Maps request paths and file URLs onto files of a web folder, and prepares what the host sends
 * back. A request path is first normalised into slash-joined parts. It is then joined to the
 * canonical root and resolved through symbolic links, and it is accepted only when its components
 * begin with all of the root's. Percent coding, media types and the page-script insertion are
 * small stateless helpers beside that path.
 */
#include "platform/framework/web_paths.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

bool NormaliseWebPath(const std::string& path, std::string* out) {
  if (path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) return false;
  std::vector<std::string> parts;
  size_t start = 0;
  // The bound is <= so the part after the last '/' is read too: "./a//b" splits into ".", "a", "",
  // "b" and joins to "a/b", and an empty path gives an empty result.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  out->clear();
  for (const std::string& part : parts) {
    if (!out->empty()) *out += '/';
    *out += part;
  }
  return true;
}

namespace {
// Compares whole components, not characters, so a root "/srv/web" does not contain "/srv/webx/a";
// p equal to root counts as inside.
bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin();
  auto q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}
}  // namespace

bool ResolveInsideRoot(const std::string& root, const std::string& relative, std::string* out) {
  std::error_code ec;
  fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec) return false;
  // weakly_canonical follows links along the part that exists, so a link inside root that points
  // elsewhere resolves outside and is refused.
  fs::path resolved = fs::weakly_canonical(canonicalRoot / relative, ec);
  if (ec || !Inside(canonicalRoot, resolved)) return false;
  *out = resolved.string();
  return true;
}

bool RelativePathInsideRoot(const std::string& root, const std::string& urlOrPath, std::string* relative) {
  std::string path = urlOrPath;
  if (path.rfind("file:", 0) == 0) {
    path = path.substr(5);
    if (path.rfind("//localhost/", 0) == 0) path = path.substr(11);
    while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.erase(0, 1);
  }
  if (path.empty() || path[0] != '/') return false;
  std::error_code ec;
  fs::path canonicalRoot = fs::canonical(root, ec);
  if (ec) return false;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec || !Inside(canonicalRoot, resolved)) return false;
  *relative = resolved.lexically_relative(canonicalRoot).generic_string();
  // The root itself comes out as "." and is returned as the empty path.
  if (*relative == ".") relative->clear();
  return true;
}

std::string PercentDecode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after '%': "a%2Fb" gives "a/b", while "%4" at the end or
    // "%zz" are copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string PercentEncodePath(const std::string& path) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // Letters, digits and "-._~/" pass through; any other byte becomes '%' and two uppercase hex
    // digits, so a space gives "%20".
    if (std::isalnum(c) || std::strchr("-._~/", c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

const char* ContentTypeFor(const std::string& path) {
  static const struct {
    const char* ext;
    const char* type;
  } kTypes[] = {
      {".htm", "text/html"},  {".html", "text/html"}, {".css", "text/css"},  {".js", "text/javascript"},
      {".gif", "image/gif"},  {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".bmp", "image/bmp"}, {".txt", "text/plain"},
  };
  std::string ext = fs::path(path).extension().string();
  // Extensions match case-insensitively, so ".PNG" gives image/png; an unlisted or missing
  // extension gets the binary type.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& t : kTypes)
    if (ext == t.ext) return t.type;
  return "application/octet-stream";
}

namespace {
std::string HtmlAttribute(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string AddPageScript(const std::string& html, const std::string& form) {
  std::string scriptTag = "<script src=\"/shell/page.js\"";
  // The form text is escaped for a double-quoted attribute, so a quote in it cannot end the
  // attribute.
  if (!form.empty()) scriptTag += " data-form=\"" + HtmlAttribute(form) + "\"";
  scriptTag += "></script>\n";
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // A lower-cased copy has the same length, so "</BODY>" is found too and its index is valid in
  // html; the last such tag is used, and with none the script goes at the end.
  size_t at = lower.rfind("</body");
  if (at == std::string::npos) return html + scriptTag;
  return html.substr(0, at) + scriptTag + html.substr(at);
}
