// The request guard: what a request must carry to reach the window. Pure
// functions over what a request says, so every rule can be read in one place
// and tested without a server; the run's key is the one piece of state.
#pragma once

#include <mutex>
#include <string>

// What the guard looks at in a request.
struct GuardedRequest {
  std::string method;
  std::string path;
  std::string host;        // the Host header
  std::string origin;      // the Origin header
  std::string cookie;      // the value of the window's cookie, if sent
  std::string fetchSite;   // Sec-Fetch-Site
  std::string fetchDest;   // Sec-Fetch-Dest
  bool hasToken = false;   // a "token" parameter
  std::string token;
  bool chunked = false;    // a Transfer-Encoding header
};

// What the run expects of a request.
struct GuardKeys {
  std::string hostAndPort;  // what the Host header must say
  std::string origin;       // "http://" + hostAndPort
  std::string token;        // of the printed address
  std::string session;      // the cookie's value; empty until the address is opened
  bool tokenUsed = false;
};

enum class Verdict {
  kPass,
  kWrongHost,       // 403
  kLengthRequired,  // 411: a chunked body would have no bound
  kOpenWindow,      // the printed address, the first time: hand out the cookie
  kAlreadyOpen,     // 409: the printed address, again
  kWrongToken,      // 403
  kOtherSite,       // 403
  kNoCredential,    // 403
};

Verdict Judge(const GuardedRequest& request, const GuardKeys& keys);
int StatusOf(Verdict verdict);
// The text of a refusal.
const char* RefusalText(Verdict verdict);

// The framing rules of an answer: the shell is framed by nobody, the pages
// (paths under webPrefix) only by the shell.
struct FrameRules {
  const char* frameOptions;
  const char* securityPolicy;
};
FrameRules FrameRulesFor(const std::string& path, const std::string& webPrefix);

// The value of the cookie name in a Cookie header; empty when it has none.
std::string CookieValue(const std::string& cookies, const std::string& name);
// Compares without leaking where two texts differ.
bool SameSecret(const std::string& a, const std::string& b);
// 32 random hex digits.
std::string RandomToken();

// The run's key: the token of the printed address, opened once, and the
// cookie's value it is then swapped for (never the token itself, so who saw
// the address holds nothing once the window has opened it).
class WindowKey {
 public:
  WindowKey();
  const std::string& Token() const { return token_; }
  GuardKeys Keys(const std::string& hostAndPort, const std::string& origin) const;
  // Opens the address: the cookie's new value, or empty when it was opened before.
  std::string Open();

 private:
  const std::string token_;
  mutable std::mutex mu_;
  std::string session_;
  bool used_ = false;
};
