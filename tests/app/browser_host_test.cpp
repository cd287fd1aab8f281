#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/framework/browser_host.h"
#include "platform/framework/web_paths.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {

// A view that records what the host hands it and answers as a test says.
class RecordingView : public CHtmlView {
 public:
  void OnBeforeNavigate2(const char* url, DWORD, const char*, CByteArray& data, const char*, BOOL* cancel) override {
    urls.emplace_back(url);
    posts.emplace_back(data.GetData() ? std::string(reinterpret_cast<const char*>(data.GetData()), data.GetSize())
                                      : std::string());
    if (answer) answer(url, cancel);
  }
  std::vector<std::string> urls;
  std::vector<std::string> posts;
  std::function<void(const std::string&, BOOL*)> answer;
};

void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class BrowserHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AfxResetMessageQueue();
    dir = MakeTempDir("host");
    WriteFile(dir / "webcv/index.htm", "<html><body>card page</body></html>");
    WriteFile(dir / "webcv/img/a.png", "PNG");
    WriteFile(dir / "secret.txt", "SECRET");
    fs::create_symlink("../secret.txt", dir / "webcv/link.htm");
    fs::create_directory_symlink(dir, dir / "webcv/out");
    BrowserHost::Options options;
    options.baseDir = dir.string();
    options.activeView = [this] { return &view; };
    options.closeAfterSeconds = 0;
    host = std::make_unique<BrowserHost>(options);
    ASSERT_TRUE(host->Start());
    const std::string address = host->Address();
    token = address.substr(address.find("token=") + 6);
    own = {{"Cookie", "lumio" + std::to_string(host->Port()) + "=" + token}};
    gui = std::thread([] {
      MSG msg;
      std::function<void()> task;
      for (;;) {
        AfxGetMessage(&msg, &task);
        if (msg.message == WM_QUIT) return;
        if (task) task();
      }
    });
  }
  void TearDown() override {
    AfxPostQuitMessage(0);
    gui.join();
    host.reset();
    AfxResetMessageQueue();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  httplib::Result Get(const std::string& path, httplib::Headers headers) {
    httplib::Client client("127.0.0.1", host->Port());
    client.set_url_encode(false);
    auto r = client.Get(path.c_str(), headers);
    if (r) {
      EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path;
    }
    return r;
  }
  httplib::Result Post(const std::string& path, httplib::Headers headers, const std::string& body) {
    httplib::Client client("127.0.0.1", host->Port());
    client.set_url_encode(false);
    auto r = client.Post(path.c_str(), headers, body, "application/x-www-form-urlencoded");
    if (r) {
      EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << path;
    }
    return r;
  }
  httplib::Headers Own(httplib::Headers more = {}) const {
    httplib::Headers h = own;
    h.insert(more.begin(), more.end());
    return h;
  }
  httplib::Headers OwnPost() const { return Own({{"Origin", host->Origin()}}); }
  std::string PageUrl(const std::string& page) const { return "file:///" + dir.string() + "/webcv/" + page; }
  // Answers the box that the program opens; the answer waits until it is open.
  std::string Answer(const std::string& params) {
    for (;;) {
      auto r = Post("/shell/answer", OwnPost(), params);
      if (!r || r->body.find("no longer open") == std::string::npos) return r ? r->body : "";
      std::this_thread::yield();
    }
  }

  fs::path dir;
  RecordingView view;
  std::unique_ptr<BrowserHost> host;
  std::string token;
  httplib::Headers own;
  std::thread gui;
};

TEST_F(BrowserHostTest, RequestsWithoutTheRunsTokenAreRefused) {
  for (const char* path : {"/", "/webcv/index.htm", "/?token=wrong", "/shell/shell.js"}) {
    auto r = Get(path, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << path;
  }
  auto wrongCookie = Get("/", {{"Cookie", "lumio" + std::to_string(host->Port()) + "=0" + token.substr(1)}});
  EXPECT_EQ(wrongCookie->status, 403);

  auto swap = Get("/?token=" + token, {});
  ASSERT_TRUE(swap);
  EXPECT_EQ(swap->status, 303);
  EXPECT_EQ(swap->get_header_value("Location"), "/");
  const std::string cookie = swap->get_header_value("Set-Cookie");
  EXPECT_EQ(cookie.rfind("lumio" + std::to_string(host->Port()) + "=" + token + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  auto shell = Get("/", own);
  EXPECT_EQ(shell->status, 200);
  EXPECT_NE(shell->body.find("<iframe"), std::string::npos);
  EXPECT_TRUE(view.urls.empty());
}

TEST_F(BrowserHostTest, HostHeaderMustNameTheServer) {
  const std::string port = std::to_string(host->Port());
  for (const std::string& name :
       std::vector<std::string>{"evil.example:" + port, "127.0.0.1:1", "127.0.0.1", "localhost.evil:" + port}) {
    auto r = Get("/webcv/index.htm", Own({{"Host", name}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << name;
  }
  EXPECT_TRUE(view.urls.empty());
  EXPECT_EQ(Get("/", Own({{"Host", "localhost:" + port}}))->status, 200);
}

TEST_F(BrowserHostTest, PostsAndEventsNeedTheServersOwnOrigin) {
  for (const std::string origin : {"http://evil.example", "null", "http://127.0.0.1:1", ""}) {
    httplib::Headers headers = own;
    if (!origin.empty()) headers.emplace("Origin", origin);
    EXPECT_EQ(Post("/webcv/index.htm", headers, "format.x=1&format.y=1")->status, 403) << origin;
    EXPECT_EQ(Post("/shell/events", headers, "")->status, 403) << origin;
    EXPECT_EQ(Post("/shell/command", headers, "id=1006")->status, 403) << origin;
  }
  EXPECT_TRUE(view.urls.empty());

  auto r = Post("/webcv/index.htm", OwnPost(), "format.x=1&format.y=1");
  EXPECT_EQ(r->status, 200);
  ASSERT_EQ(view.urls, std::vector<std::string>{PageUrl("index.htm")});
  EXPECT_EQ(view.posts[0], std::string("format.x=1&format.y=1", 21) + '\0');
}

TEST_F(BrowserHostTest, NoPathLeavesTheWebFolder) {
  const char* paths[] = {
      "/webcv/../secret.txt",         "/webcv/%2e%2e/secret.txt", "/webcv/img/..%2f..%2fsecret.txt",
      "/webcv/link.htm",              "/webcv/out/secret.txt",    "/webcv/..%5csecret.txt",
      "/webcv/img/%2e%2e/../secret.txt", "/secret.txt",
  };
  for (const char* path : paths) {
    for (const httplib::Headers& kind : {Own(), Own({{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}})}) {
      auto r = Get(path, kind);
      ASSERT_TRUE(r) << path;
      EXPECT_GE(r->status, 400) << path;
      EXPECT_EQ(r->body.find("SECRET"), std::string::npos) << path;
    }
    EXPECT_GE(Post(path, OwnPost(), "readCard.x=1")->status, 400) << path;
  }
  EXPECT_TRUE(view.urls.empty());
}

TEST_F(BrowserHostTest, NavigationsAreCancelledRedirectedOrServed) {
  view.answer = [this](const std::string& url, BOOL* cancel) {
    if (url.find("cancel") != std::string::npos) *cancel = TRUE;
    if (url.find("moved") != std::string::npos) view.Navigate2(PageUrl("index.htm").c_str());
  };
  AfxSetHost(host.get());
  EXPECT_EQ(Get("/webcv/cancel.htm", own)->status, 204);
  auto moved = Post("/webcv/moved.htm", OwnPost(), "sort.x=1");
  EXPECT_EQ(moved->status, 303);
  EXPECT_EQ(moved->get_header_value("Location"), "/webcv/index.htm");

  auto page = Get("/webcv/index.htm", own);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
  EXPECT_NE(page->body.find("<script src=\"/shell/page.js\"></script>\n</body>"), std::string::npos);

  // A picture of a page is not a navigation.
  auto picture = Get("/webcv/img/a.png", Own({{"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}));
  EXPECT_EQ(picture->body, "PNG");
  EXPECT_EQ(view.urls, (std::vector<std::string>{PageUrl("cancel.htm"), PageUrl("moved.htm"), PageUrl("index.htm")}));
  AfxSetHost(nullptr);
}

TEST_F(BrowserHostTest, MessageBoxWaitsForTheShellsAnswer) {
  auto result = std::async(std::launch::async, [this] { return host->MessageBox("Delete?", "Corvane", MB_YESNO); });
  EXPECT_NE(Answer("id=1&value=ok"), "{\"ok\":true}");  // a Yes/No box has no OK
  EXPECT_EQ(Answer("id=1&value=yes"), "{\"ok\":true}");
  EXPECT_EQ(result.get(), IDYES);
}

TEST_F(BrowserHostTest, FileDialogKeepsTheRulesItWasGiven) {
  WriteFile(dir / "files/a.tvk", "TVKF");
  WriteFile(dir / "files/old.lmx", "old");
  const std::string files = (dir / "files").string();

  std::string opened;
  auto open = std::async(std::launch::async, [&] {
    return host->FileDialog(true, "tvk", "", OFN_FILEMUSTEXIST, "Code files (*.tvk)|*.tvk||", &opened);
  });
  EXPECT_NE(Answer("id=1&action=ok&dir=" + files + "&name=missing.tvk").find("error"), std::string::npos);
  auto listing = Post("/shell/files", OwnPost(), "id=1&dir=" + files);
  EXPECT_NE(listing->body.find("{\"name\":\"a.tvk\",\"dir\":false}"), std::string::npos) << listing->body;
  EXPECT_EQ(Answer("id=1&action=ok&dir=" + files + "&name=a"), "{\"ok\":true}");
  EXPECT_TRUE(open.get());
  EXPECT_EQ(opened, files + "/a.tvk");
  EXPECT_EQ(Post("/shell/files", OwnPost(), "id=1&dir=/")->status, 409);  // no dialog open now

  std::string saved;
  auto save = std::async(std::launch::async, [&] {
    return host->FileDialog(false, "lmx", "", OFN_OVERWRITEPROMPT, "Archives (*.lmx)|*.lmx||", &saved);
  });
  EXPECT_NE(Answer("id=2&action=ok&dir=" + files + "&name=old").find("confirm"), std::string::npos);
  EXPECT_EQ(Answer("id=2&action=ok&confirmed=1&dir=" + files + "&name=old"), "{\"ok\":true}");
  EXPECT_TRUE(save.get());
  EXPECT_EQ(saved, files + "/old.lmx");
}

TEST(FileDialogExtensionTest, TypedNamesGetARealExtension) {
  struct Case {
    const char* defaultExt;
    const char* filter;
    const char* expected;
  } cases[] = {
      {"lmx", "", "lmx"},
      // The program hands its filter's name where the extension belongs.
      {"Lumio FIles", "Lumio Files (*.lmx)|*.lmx|", "lmx"},
      {"Tarrow Code Files", "Tarrow Code Files (*.tvk)|*.tvk|", "tvk"},
      {"", "All (*.*)|*.*|", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionToAppend(c.defaultExt, c.filter), c.expected) << c.defaultExt;
}

// A pop-up window's picture is served to the shell while the window is up; a
// press in the shell reaches the program as a mouse message.
TEST_F(BrowserHostTest, PopUpWindowsServeTheirPictureAndTakePresses) {
  const std::vector<BYTE> picture = {'B', 'M', 0, 1, 2};
  host->PaintPicture(7, 0, 0, 520, 317, picture, 0, 0);  // no such window yet
  EXPECT_EQ(Get("/shell/picture/7", Own())->status, 404);
  host->ShowPopup(7, 140, 141, 520, 317);
  host->PaintPicture(7, 0, 0, 520, 317, picture, 0, 0);
  auto r = Get("/shell/picture/7", Own());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, std::string("BM\0\1\2", 5));
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/bmp");
  EXPECT_EQ(Get("/shell/picture/7", {})->status, 403);
  EXPECT_EQ(Post("/shell/mouse", OwnPost(), "button=2")->status, 204);
  EXPECT_EQ(Post("/shell/mouse", OwnPost(), "button=3")->status, 400);
  host->DestroyPopup(7);
  EXPECT_EQ(Get("/shell/picture/7", Own())->status, 404);
}

}  // namespace
