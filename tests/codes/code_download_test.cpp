#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "code_view_fixture.h"
#include "platform/framework/internet_session.h"

namespace {

// A code file of a list that fills most of the list area, so that it arrives
// in many pieces.
std::vector<BYTE> BigCodeFile() {
  std::vector<TGame> games = FilledList(120000);
  for (TGame& g : games) g.name = "Net" + g.name;
  return CodeFileBytes(games);
}

class CodeDownloadTest : public CodeViewTest {
 protected:
  void SetUp() override {
    CodeViewTest::SetUp();
    // The test server is local: no proxy of the machine between.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      unsetenv(name);
    file_ = BigCodeFile();
    server_.Get("/files/game.tvk", [this](const httplib::Request& request, httplib::Response& response) {
      agent_ = request.get_header_value("User-Agent");
      response.set_content_provider(file_.size(), "application/octet-stream",
                                    [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                      // Small pieces, as a slow connection brings them.
                                      size_t n = std::min<size_t>(length, 1000);
                                      sink.write(reinterpret_cast<const char*>(file_.data() + offset), n);
                                      return true;
                                    });
    });
    server_.Get("/files/cut.tvk", [this](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(file_.size(), "application/octet-stream",
                                    [this](size_t offset, size_t, httplib::DataSink& sink) {
                                      if (offset >= file_.size() / 2) return false;  // the connection drops
                                      sink.write(reinterpret_cast<const char*>(file_.data() + offset), 4096);
                                      return true;
                                    });
    });
    int port = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    base_ = "http://127.0.0.1:" + std::to_string(port);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
    DownloadList({{"Local", {CheatWithCodes("l", 1)}}});
  }
  void TearDown() override {
    server_.stop();
    if (thread_.joinable()) thread_.join();
    CodeViewTest::TearDown();
  }
  std::vector<BYTE> Saved() { return ReadFileBytes(Path("dltvk.tvk")); }
  // A failed download: its message, nothing imported or sent, dltvk.tvk as it was.
  void ExpectNothingImported(const std::vector<BYTE>& savedBefore) {
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kCodeFileDownloadFailedMessage});
    EXPECT_EQ(IndexNames(), std::vector<std::string>{"Local"});
    EXPECT_EQ(Writes(), 0u);
    EXPECT_EQ(Saved(), savedBefore);
  }

  httplib::Server server_;
  std::thread thread_;
  std::string base_;
  std::vector<BYTE> file_;
  std::string agent_;
};

TEST_F(CodeDownloadTest, ACodeFileFromTheWebIsSavedAndImportedWhole) {
  QueueUploadAnswers();
  view->DownloadCodeFile((base_ + "/files/game.tvk").c_str());
  EXPECT_EQ(agent_, "MyProgram/1.0");
  EXPECT_EQ(Saved(), file_);
  EXPECT_EQ(CodeListGetGameCount(), 1 + static_cast<uint32_t>(file_[4]));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Codes Added/Merged"});
  EXPECT_GT(Writes(), 0u);
}

TEST_F(CodeDownloadTest, AFileUrlReadsTheLocalFile) {
  std::string path = Path("some folder/x.tvk");
  std::filesystem::create_directories(Path("some folder"));
  std::vector<BYTE> file = CodeFileBytes({{"FromDisk", {}}});
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
  QueueUploadAnswers();
  view->DownloadCodeFile(("file://" + Path("some%20folder/x.tvk")).c_str());
  EXPECT_EQ(Saved(), file);
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"FromDisk", "Local"}));
}

TEST_F(CodeDownloadTest, FailedDownloadsImportNothingAndKeepTheLastFile) {
  std::vector<BYTE> earlier = {'T', 'V', 'K', 'F', 0, 0, 0, 0};
  std::ofstream(Path("dltvk.tvk"), std::ios::binary).write(reinterpret_cast<const char*>(earlier.data()), earlier.size());
  for (std::string url : {base_ + "/files/missing.tvk", base_ + "/files/cut.tvk", std::string("http://127.0.0.1:1/x.tvk"),
                          "file://" + Path("missing.tvk"), std::string("gopher://127.0.0.1/x.tvk")}) {
    SCOPED_TRACE(url);
    host.messages.clear();
    view->DownloadCodeFile(url.c_str());
    ExpectNothingImported(earlier);
  }
}

TEST_F(CodeDownloadTest, AFileLargerThanAnyCodeFileIsNotKept) {
  std::string path = Path("huge.tvk");
  std::vector<char> huge(4 + CODEFILE_BODY_MAX + 1, 0);
  std::ofstream(path, std::ios::binary).write(huge.data(), static_cast<std::streamsize>(huge.size()));
  view->DownloadCodeFile(("file://" + path).c_str());
  ExpectNothingImported({});
}

TEST(InternetSession, AnInternetFileReportsOnlyWhatHasArrived) {
  httplib::Server server;
  std::string body(300000, 'b');
  std::atomic<bool> released{false};
  server.Get("/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(body.size(), "application/octet-stream",
                                  [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                    // The rest follows once the client has looked at the first piece.
                                    while (offset > 0 && !released) std::this_thread::yield();
                                    sink.write(body.data() + offset, std::min<size_t>(length, 1000));
                                    return true;
                                  });
  });
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  unsetenv("http_proxy");
  {
    CInternetSession session("agent");
    std::unique_ptr<CStdioFile> file(session.OpenURL(("http://127.0.0.1:" + std::to_string(port) + "/big").c_str()));
    EXPECT_GT(file->GetLength(), 0u);
    EXPECT_LE(file->GetLength(), 1000u);
    released = true;
    std::string read;
    char chunk[8192];
    while (UINT n = file->Read(chunk, sizeof chunk)) read.append(chunk, n);
    EXPECT_EQ(read, body);
  }
  released = true;
  server.stop();
  thread.join();
}

}  // namespace
