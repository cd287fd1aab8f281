/*
 * Decides, from a request's parsed headers alone, whether it may reach the window, and maps each
 * verdict to a status, a refusal text and framing headers. Judge works on a GuardKeys snapshot
 * that WindowKey::Keys copies under its mutex, and WindowKey::Open swaps the printed token for a
 * separate cookie value, once.
 */
#include "platform/framework/request_guard.h"

#include <random>

Verdict Judge(const GuardedRequest& r, const GuardKeys& keys) {
  if (r.host != keys.hostAndPort) return Verdict::kWrongHost;
  if (r.chunked) return Verdict::kLengthRequired;
  // Only a GET of / carrying a token parameter is checked against the printed token; every other
  // request, / without a token included, must bring the cookie.
  const bool shellAddress = r.method == "GET" && r.path == "/";
  if (shellAddress && r.hasToken) {
    // The launch page is a local file, so its forwarding counts as another
    // site's; only a window of its own may open the address, never a frame.
    if (r.fetchSite == "same-site" || (!r.fetchDest.empty() && r.fetchDest != "document") ||
        !SameSecret(r.token, keys.token))
      return Verdict::kWrongToken;
    // A correct token after Open gives kAlreadyOpen (409) rather than a second cookie.
    return keys.tokenUsed ? Verdict::kAlreadyOpen : Verdict::kOpenWindow;
  }
  // Only the shell's address is opened by the user, from no site at all.
  if (r.fetchSite == "same-site" || r.fetchSite == "cross-site" || (r.fetchSite == "none" && !shellAddress))
    return Verdict::kOtherSite;
  // The empty check matters: before Open the session is empty, and an absent cookie, also empty,
  // would otherwise match it.
  if (keys.session.empty() || !SameSecret(r.cookie, keys.session)) return Verdict::kNoCredential;
  // State-changing methods must also name this server's origin; a POST with a valid cookie but no
  // Origin header is refused.
  if (r.method != "GET" && r.method != "HEAD" && r.origin != keys.origin) return Verdict::kOtherSite;
  return Verdict::kPass;
}

int StatusOf(Verdict verdict) {
  switch (verdict) {
    case Verdict::kPass:
    case Verdict::kOpenWindow: return 200;
    case Verdict::kLengthRequired: return 411;
    case Verdict::kAlreadyOpen: return 409;
    default: return 403;
  }
}

const char* RefusalText(Verdict verdict) {
  switch (verdict) {
    case Verdict::kWrongHost: return "Forbidden: this server answers only to its own address.\n";
    case Verdict::kLengthRequired: return "Length required.\n";
    case Verdict::kOtherSite: return "Forbidden: a request from another site.\n";
    default: return "Forbidden: open the address that Lumio printed.\n";
  }
}

FrameRules FrameRulesFor(const std::string& path, const std::string& webPrefix) {
  // A starts-with test: with prefix /web/, /web/a.html gets SAMEORIGIN while / gets DENY.
  if (path.rfind(webPrefix, 0) == 0) return {"SAMEORIGIN", "frame-ancestors 'self'"};
  return {"DENY", "frame-ancestors 'none'"};
}

std::string CookieValue(const std::string& cookies, const std::string& name) {
  size_t start = 0;
  while (start < cookies.size()) {
    size_t end = cookies.find(';', start);
    if (end == std::string::npos) end = cookies.size();
    std::string pair = cookies.substr(start, end - start);
    size_t first = pair.find_first_not_of(' ');
    if (first != std::string::npos) pair = pair.substr(first);
    // For name sid, "a=1; sid=xyz" gives xyz; the first matching pair wins.
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    start = end + 1;
  }
  return {};
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // No early exit: every byte is compared, so the time depends only on the length.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string RandomToken() {
  std::random_device rd;
  static const char* const kHex = "0123456789abcdef";
  std::string token;
  // Each digit takes the low four bits of one draw, 128 bits in all.
  for (int i = 0; i < 32; ++i) token += kHex[rd() & 15];
  return token;
}

WindowKey::WindowKey() : token_(RandomToken()) {}

GuardKeys WindowKey::Keys(const std::string& hostAndPort, const std::string& origin) const {
  std::lock_guard<std::mutex> lock(mu_);
  return {hostAndPort, origin, token_, session_, used_};
}

std::string WindowKey::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  // A second caller gets empty here, even one whose earlier snapshot still showed tokenUsed false.
  if (used_) return {};
  used_ = true;
  do session_ = RandomToken();
  while (session_ == token_);
  return session_;
}
