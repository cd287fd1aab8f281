/*
 * Tests of the request guard: Judge gives a verdict for one request against the window's keys,
 * StatusOf turns a verdict into an HTTP status, FrameRulesFor gives the framing headers of a path,
 * CookieValue picks one cookie by name, and WindowKey hands out the session. Each request case
 * starts from one that the window's shell sends and changes a single field, so a wrong verdict
 * points at that field. Two sets of keys differ only in whether the printed address was already
 * opened.
 */
#include "platform/framework/request_guard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Keys after the printed address was opened: session "ses" is set and the token counts as used.
const GuardKeys kOpened = {"lumio-1.localhost:8000", "http://lumio-1.localhost:8000", "tok", "ses", true};
// Keys before the printed address was opened: no session yet and the token is unused.
const GuardKeys kUnopened = {"lumio-1.localhost:8000", "http://lumio-1.localhost:8000", "tok", "", false};

// A request as the window's shell sends it; each case changes what it names.
GuardedRequest Window(const std::string& method, const std::string& path) {
  GuardedRequest r;
  r.method = method;
  r.path = path;
  r.host = kOpened.hostAndPort;
  r.cookie = kOpened.session;
  // Only non-GET requests carry an Origin here; a GET page passes without one, while "a post of no
  // origin" shows that a POST without one is refused.
  if (method != "GET") r.origin = kOpened.origin;
  return r;
}

TEST(RequestGuardTest, VerdictsOnRequests) {
  struct Case {
    const char* what;
    GuardedRequest request;
    const GuardKeys& keys;
    Verdict verdict;
  };
  // Takes the request by value, applies the change and returns the copy, so each base request
  // stays untouched for the next case.
  auto with = [](GuardedRequest r, auto change) {
    change(r);
    return r;
  };
  const GuardedRequest page = Window("GET", "/webcv/index.htm");
  const GuardedRequest post = Window("POST", "/webcv/index.htm");
  // The printed address: the token travels in the query instead of a cookie, typed by the user
  // (fetchSite "none") as a top-level document.
  const GuardedRequest address = with(Window("GET", "/"), [](GuardedRequest& r) {
    r.cookie.clear();
    r.hasToken = true;
    r.token = "tok";
    r.fetchSite = "none";
    r.fetchDest = "document";
  });
  // Fine distinctions: fetchSite "none" passes for "/" but not for a page; the token sent as a
  // cookie counts as no credential; the printed address passes from a cross-site launch page but
  // not from a same-site host or a frame, and once opened it gives kAlreadyOpen.
  const Case cases[] = {
      {"the window's page", page, kOpened, Verdict::kPass},
      {"the window's post", post, kOpened, Verdict::kPass},
      {"the shell from the user", with(Window("GET", "/"), [](auto& r) { r.fetchSite = "none"; }), kOpened, Verdict::kPass},
      {"a same-origin fetch", with(page, [](auto& r) { r.fetchSite = "same-origin"; }), kOpened, Verdict::kPass},
      {"another host", with(page, [](auto& r) { r.host = "127.0.0.1:8000"; }), kOpened, Verdict::kWrongHost},
      {"no host", with(page, [](auto& r) { r.host.clear(); }), kOpened, Verdict::kWrongHost},
      {"a chunked body", with(post, [](auto& r) { r.chunked = true; }), kOpened, Verdict::kLengthRequired},
      {"no cookie", with(page, [](auto& r) { r.cookie.clear(); }), kOpened, Verdict::kNoCredential},
      {"the token as cookie", with(page, [](auto& r) { r.cookie = "tok"; }), kOpened, Verdict::kNoCredential},
      {"a cookie before the address was opened", with(page, [](auto& r) { r.cookie.clear(); }), kUnopened,
       Verdict::kNoCredential},
      {"the token as cookie before the address was opened", with(page, [](auto& r) { r.cookie = "tok"; }), kUnopened,
       Verdict::kNoCredential},
      {"a cross-site load", with(page, [](auto& r) { r.fetchSite = "cross-site"; }), kOpened, Verdict::kOtherSite},
      {"a same-site load", with(page, [](auto& r) { r.fetchSite = "same-site"; }), kOpened, Verdict::kOtherSite},
      {"a typed page address", with(page, [](auto& r) { r.fetchSite = "none"; }), kOpened, Verdict::kOtherSite},
      {"a post of no origin", with(post, [](auto& r) { r.origin.clear(); }), kOpened, Verdict::kOtherSite},
      {"a post of another origin", with(post, [](auto& r) { r.origin = "http://evil.example"; }), kOpened,
       Verdict::kOtherSite},
      {"a post of origin null", with(post, [](auto& r) { r.origin = "null"; }), kOpened, Verdict::kOtherSite},
      {"the printed address", address, kUnopened, Verdict::kOpenWindow},
      {"the printed address from the launch page",
       with(address, [](auto& r) { r.fetchSite = "cross-site"; }), kUnopened, Verdict::kOpenWindow},
      {"the printed address again", address, kOpened, Verdict::kAlreadyOpen},
      {"the printed address in a frame", with(address, [](auto& r) { r.fetchDest = "iframe"; }), kUnopened,
       Verdict::kWrongToken},
      {"the printed address from a sibling host", with(address, [](auto& r) { r.fetchSite = "same-site"; }),
       kUnopened, Verdict::kWrongToken},
      {"a wrong token", with(address, [](auto& r) { r.token = "tol"; }), kUnopened, Verdict::kWrongToken},
      {"a token on a page", with(page, [](auto& r) { r.hasToken = true; r.token = "tok"; r.cookie.clear(); }),
       kUnopened, Verdict::kNoCredential},
  };
  // The case's text names the one that failed.
  for (const Case& c : cases) EXPECT_EQ(Judge(c.request, c.keys), c.verdict) << c.what;
}

TEST(RequestGuardTest, RefusalsAndFrameRules) {
  EXPECT_EQ(StatusOf(Verdict::kPass), 200);
  EXPECT_EQ(StatusOf(Verdict::kLengthRequired), 411);
  EXPECT_EQ(StatusOf(Verdict::kAlreadyOpen), 409);
  // Every refusal other than a chunked body or a second opening maps to 403.
  for (Verdict v : {Verdict::kWrongHost, Verdict::kWrongToken, Verdict::kOtherSite, Verdict::kNoCredential})
    EXPECT_EQ(StatusOf(v), 403);
  // "/" and the shell's files may not be framed at all; a page under the given prefix may be
  // framed only by its own origin.
  EXPECT_STREQ(FrameRulesFor("/", "/webcv/").frameOptions, "DENY");
  EXPECT_STREQ(FrameRulesFor("/shell/shell.js", "/webcv/").securityPolicy, "frame-ancestors 'none'");
  EXPECT_STREQ(FrameRulesFor("/webcv/index.htm", "/webcv/").frameOptions, "SAMEORIGIN");
  EXPECT_STREQ(FrameRulesFor("/webcv/index.htm", "/webcv/").securityPolicy, "frame-ancestors 'self'");
}

TEST(RequestGuardTest, CookieValues) {
  EXPECT_EQ(CookieValue("lumio=abc", "lumio"), "abc");
  EXPECT_EQ(CookieValue("a=1; lumio=abc; b=2", "lumio"), "abc");
  // The name must match whole: "xlumio" does not count as "lumio", and an empty header gives an
  // empty value.
  EXPECT_EQ(CookieValue("xlumio=abc", "lumio"), "");
  EXPECT_EQ(CookieValue("", "lumio"), "");
}

// The window's key opens once, for a value that is not the token.
TEST(RequestGuardTest, TheKeyOpensOnceForAValueOfItsOwn) {
  WindowKey key;
  // Before Open there is no session and the token is unused.
  EXPECT_TRUE(key.Keys("h", "o").session.empty());
  EXPECT_FALSE(key.Keys("h", "o").tokenUsed);
  const std::string session = key.Open();
  EXPECT_EQ(session.size(), 32u);
  EXPECT_NE(session, key.Token());
  // A second Open hands out nothing, so only the first opener gets the session.
  EXPECT_EQ(key.Open(), "");
  EXPECT_EQ(key.Keys("h", "o").session, session);
  EXPECT_TRUE(key.Keys("h", "o").tokenUsed);
  std::set<std::string> tokens;
  // A hundred draws give a hundred distinct tokens.
  for (int i = 0; i < 100; ++i) tokens.insert(RandomToken());
  EXPECT_EQ(tokens.size(), 100u);
}

}  // namespace
