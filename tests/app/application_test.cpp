/*
 * Drives the whole application through the test host: start-up in a scratch folder, keys reaching
 * their commands, saving and the recent-file list, start-up with no device, closing, the splash
 * window and the navigation bar's dialog template. WindowHost adds the frame's size, controls,
 * popups and paintings to what TestHost records. SetUp moves the current folder and
 * XDG_CONFIG_HOME into a fresh folder and installs one id-only device. Start creates the
 * ScriptedPipe only after InitInstance, so start-up sees the id-only device and later commands get
 * scripted answers. TearDown closes any window left open and resets every global that SetUp and
 * the tests touched.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/lumio_app.h"
#include "app/main_frame.h"
#include "app/resources.h"
#include "app/splash_window.h"
#include "app_fixture.h"

namespace fs = std::filesystem;

namespace {

// The host also records the window it is asked to show.
class WindowHost : public TestHost {
 public:
  // Only the last call is kept, so the test sees the size and fixedness the frame ended with.
  void ShowFrame(int w, int h, bool fixed) override {
    width = w;
    height = h;
    fixedSize = fixed;
  }
  void AddControl(const ControlInfo& c) override { controls.push_back(c); }
  void ShowPopup(int window, int x, int y, int w, int h) override { popups.push_back({window, x, y, w, h}); }
  void DestroyPopup(int window) override { popupsGone.push_back(window); }
  // Every paint's placement is kept, but only the bits of the latest one.
  void PaintPicture(int window, int x, int y, int w, int h, const std::vector<BYTE>& bits, int srcX, int srcY) override {
    paints.push_back({window, x, y, w, h, srcX, srcY});
    picture = bits;
  }
  int width = 0, height = 0;
  bool fixedSize = false;
  std::vector<ControlInfo> controls;
  std::vector<std::vector<int>> popups;  // window, x, y, width, height
  std::vector<int> popupsGone;
  std::vector<std::vector<int>> paints;  // window, x, y, width, height, srcX, srcY
  std::vector<BYTE> picture;
};

// The application started in a fresh folder with one device present.
class ApplicationTest : public ::testing::Test {
 protected:
  // The state is reset before anything else so no earlier test leaks in. Changing the folder first
  // makes g_startDir and the start page's URL come from dir. The config home under dir keeps
  // lumio.ini out of the user's own profile.
  void SetUp() override {
    ResetAllModuleState();
    AfxResetMessageQueue();
    dir = MakeTempDir("app");
    before = fs::current_path();
    fs::current_path(dir);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    AfxSetHost(&host);
    InstallDevices({{0x0547, 0x2720}});
  }
  // Undoes SetUp in reverse: the tick source goes before the pipe, and the folder is restored
  // before removing dir; the error_code keeps a failed removal from throwing.
  void TearDown() override {
    if (theApp.m_pMainWnd) theApp.m_pMainWnd->OnClose();
    AfxResetMessageQueue();
    AfxSetTickSource(nullptr);
    pipe.reset();
    UsbioSetDeviceProvider(nullptr);
    AfxSetHost(nullptr);
    ResetAllModuleState();
    fs::current_path(before);
    unsetenv("XDG_CONFIG_HOME");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void Start() {
    ASSERT_TRUE(theApp.InitInstance());
    // From here on the device is a scripted one.
    pipe = std::make_unique<ScriptedPipe>();
  }
  // Posts the key with its modifier flags in lParam and pumps just that one message, so its
  // command has run before the next check.
  void Key(UINT vk, LPARAM mods) {
    AfxPostMessage(WM_KEYDOWN, vk, mods);
    ASSERT_TRUE(theApp.PumpMessage());
  }
  // Null when there is no main window or it is not a CMainFrame.
  CMainFrame* Frame() const { return dynamic_cast<CMainFrame*>(theApp.m_pMainWnd); }

  fs::path dir, before;
  WindowHost host;
  std::unique_ptr<ScriptedPipe> pipe;
};

TEST_F(ApplicationTest, StartsOnTheCardPageInAFixedWindowWithItsBar) {
  Start();
  CMainFrame* frame = Frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(host.captions.back(), "Corvane - Halvern");
  EXPECT_EQ(host.width, 800);
  EXPECT_EQ(host.height, 600);
  EXPECT_TRUE(host.fixedSize);
  const CREATESTRUCT& cs = frame->GetCreateStruct();
  EXPECT_EQ(cs.hMenu, nullptr);
  EXPECT_EQ(cs.style & WS_MAXIMIZEBOX, 0u);
  EXPECT_NE(cs.style & WS_MINIMIZEBOX, 0u);
  EXPECT_NE(frame->GetIcon(FALSE), nullptr);
  EXPECT_TRUE(frame->IsWindowVisible());

  std::vector<std::pair<int, std::string>> controls;
  for (const ControlInfo& c : host.controls) controls.emplace_back(c.id, c.text);
  EXPECT_EQ(controls, (std::vector<std::pair<int, std::string>>{
                          {1004, "<-"}, {1005, "->"}, {1006, "Home"}, {1007, ""}, {0xFFFF, "Progress"}, {1, ""}}));
  // The progress bar is the last control the bar adds.
  const ControlInfo& bar = host.controls.back();
  EXPECT_EQ(bar.kind, ControlInfo::kProgress);
  EXPECT_EQ((std::vector<int>{bar.x, bar.y, bar.width, bar.height}), (std::vector<int>{460, 12, 320, 23}));

  EXPECT_EQ(host.navigations, std::vector<std::string>{"file:///" + dir.string() + "/webcv/index.htm"});
  EXPECT_STREQ(g_startDir, dir.c_str());
  EXPECT_EQ(g_readEndpoint, 0x82);
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(ApplicationTest, KeysReachTheirCommands) {
  Start();
  // Ctrl+O reads the card and leaves the page.
  pipe->QueueVerdict(0);
  // Status 1 padded with zeros to 100 bytes: the root's first find answers that the card is empty.
  std::vector<uint8_t> none = ScriptedPipe::BigEndian(1);
  none.resize(100, 0);
  pipe->QueueReply(none);
  Key('O', FCONTROL);
  EXPECT_EQ(host.LastStatus(), "Memory card files retrieved.");
  EXPECT_EQ(host.navigations.size(), 1u);

  // The edit keys, F6 and Shift+F6 do nothing that shows.
  host.statusTexts.clear();
  // 'O' without Ctrl is in the list to show that the read needs its modifier.
  for (auto [vk, mods] : std::vector<std::pair<UINT, LPARAM>>{{'Z', FCONTROL}, {VK_BACK, FALT}, {'X', FCONTROL},
                                                              {VK_DELETE, FSHIFT}, {'C', FCONTROL}, {VK_INSERT, FCONTROL},
                                                              {'V', FCONTROL}, {VK_INSERT, FSHIFT}, {VK_F6, 0},
                                                              {VK_F6, FSHIFT}, {'O', 0}})
    Key(vk, mods);
  EXPECT_TRUE(host.statusTexts.empty());
  EXPECT_TRUE(host.messages.empty());
  EXPECT_TRUE(host.fileDialogs.empty());
  EXPECT_EQ(host.navigations.size(), 1u);

  // Ctrl+N opens the device again and goes back to the card page.
  UsbioSetDeviceProvider(std::make_unique<IdOnlyProvider>(std::vector<std::pair<uint16_t, uint16_t>>{{0x067B, 1}}));
  Key('N', FCONTROL);
  EXPECT_EQ(g_readEndpoint, 0x83);
  EXPECT_EQ(host.navigations.size(), 2u);
  EXPECT_EQ(host.captions.back(), "Corvane - Halvern");
}

TEST_F(ApplicationTest, SaveWritesAnEmptyFileThatBecomesTheTitleAndARecentFile) {
  Start();
  const std::string saved = (dir / "saved.lum").string();
  // The dialog answers with this path; nothing has been read, so the file written is empty.
  host.chosenFiles = {saved};
  Key('S', FCONTROL);
  ASSERT_EQ(host.fileDialogs.size(), 1u);
  EXPECT_FALSE(host.fileDialogs[0].open);
  EXPECT_EQ(host.fileDialogs[0].fileName, "Corvane");
  EXPECT_NE(host.fileDialogs[0].flags & OFN_OVERWRITEPROMPT, 0u);
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_EQ(fs::file_size(saved), 0u);
  EXPECT_EQ(host.captions.back(), "saved.lum - Halvern");
  EXPECT_EQ(theApp.GetRecentFileList()->Entries(), std::vector<std::string>{saved});

  // The document has its file now: no second question.
  Key('S', FCONTROL);
  EXPECT_EQ(host.fileDialogs.size(), 1u);

  // The profile lives under XDG_CONFIG_HOME, in a folder of the product's name.
  EXPECT_EQ(ReadFileText(dir / "config" / "Corvane" / "lumio.ini"), "[Recent File List]\nFile1=" + saved + "\n");
}

TEST_F(ApplicationTest, RecentFilesKeepTheNewestFourAcrossRuns) {
  Start();
  // Trace: after /e the list is e,d,c,b (/a fell off at four); adding /c again moves it to the
  // front: c,e,d,b. Reloading the profile gives the same order back.
  for (const char* p : {"/a", "/b", "/c", "/d", "/e", "/c"}) theApp.AddToRecentFileList(p);
  const std::vector<std::string> expected{"/c", "/e", "/d", "/b"};
  EXPECT_EQ(theApp.GetRecentFileList()->Entries(), expected);
  theApp.LoadStdProfileSettings(4);
  EXPECT_EQ(theApp.GetRecentFileList()->Entries(), expected);
}

TEST_F(ApplicationTest, WithoutADeviceStartUpEndsAfterItsMessage) {
  InstallDevices({});
  // No Start here: InitInstance throws ProcessEnded once its message is dismissed, so pipe stays
  // null.
  EXPECT_THROW(theApp.InitInstance(), ProcessEnded);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Please install USB cable drivers."});
  EXPECT_EQ(host.messages[0].caption, "Lumio");
}

TEST_F(ApplicationTest, ClosingTheWindowEndsTheMessageLoop) {
  Start();
  // The test pins the boundary: idle count 999 still asks for more idle calls, 1000 does not.
  EXPECT_EQ(theApp.OnIdle(999), TRUE);
  EXPECT_EQ(theApp.OnIdle(1000), FALSE);
  AfxPostMessage(WM_CLOSE);
  EXPECT_TRUE(theApp.PumpMessage());
  EXPECT_EQ(theApp.m_pMainWnd, nullptr);
  EXPECT_EQ(g_dbIndex, nullptr);  // the view is gone
  // A second pump finds the loop ended.
  EXPECT_FALSE(theApp.PumpMessage());
}

// The splash window is never shown by the program; shown, it is the picture in
// a borderless window centred over the frame until its timer or a press.
TEST_F(ApplicationTest, SplashWindowShowsItsPictureUntilItsTimerOrAPress) {
  Start();
  // A tick source the test steps, so the splash timer fires exactly when now reaches 750.
  uint64_t now = 0;
  AfxSetTickSource([&now] { return now; });
  CSplashWindow::ShowSplashScreen(Frame());
  CSplashWindow::ShowSplashScreen(Frame());  // one at a time
  ASSERT_EQ(host.popups.size(), 1u);
  const int window = host.popups[0][0];
  // Centred over the 800x600 frame: (800-520)/2 = 140 and (600-317)/2 = 141 with the half dropped.
  EXPECT_EQ(host.popups[0], (std::vector<int>{window, 140, 141, 520, 317}));
  EXPECT_EQ(host.paints, (std::vector<std::vector<int>>{{window, 0, 0, 520, 317, 0, 0}}));
  // The painted bits are a BMP: 'B' first, width at bytes 18-19, height at 22-23, both
  // little-endian, and 4 bits per pixel at byte 28.
  ASSERT_GE(host.picture.size(), 54u);
  EXPECT_EQ(host.picture[0], 'B');
  EXPECT_EQ(host.picture[18] | (host.picture[19] << 8), 520);
  EXPECT_EQ(host.picture[22] | (host.picture[23] << 8), 317);
  EXPECT_EQ(host.picture[28], 4);  // 16 colours

  MSG other{nullptr, WM_NULL, 0, 0};
  EXPECT_FALSE(CSplashWindow::PreTranslateAppMessage(&other));
  MSG msg;
  std::function<void()> task;
  now = 749;
  // At 749 no message is due yet; at 750 one pump runs the timer that destroys the popup.
  EXPECT_FALSE(AfxPeekMessage(&msg, &task));
  now = 750;
  ASSERT_TRUE(theApp.PumpMessage());
  EXPECT_EQ(host.popupsGone, std::vector<int>{window});
  // Once the window is gone, messages pass through untouched.
  EXPECT_FALSE(CSplashWindow::PreTranslateAppMessage(&other));

  // A key or a mouse press closes it and goes no further: Ctrl+O reads nothing.
  CSplashWindow::ShowSplashScreen(Frame());
  // The press is consumed: the popup goes and no status text shows, so the card was never read.
  Key('O', FCONTROL);
  EXPECT_EQ(host.popupsGone.size(), 2u);
  EXPECT_TRUE(host.statusTexts.empty());
  CSplashWindow::ShowSplashScreen(Frame());
  AfxPostMessage(WM_RBUTTONDOWN);
  ASSERT_TRUE(theApp.PumpMessage());
  EXPECT_EQ(host.popupsGone.size(), 3u);
  now = 10000;
  // Long past the deadline, no timer message is left behind by the closed splash.
  EXPECT_FALSE(AfxPeekMessage(&msg, &task));  // its timer went with it

  // Disabled, showing creates no popup; re-enabled afterwards for the later tests.
  CSplashWindow::EnableSplashScreen(FALSE);
  CSplashWindow::ShowSplashScreen(Frame());
  EXPECT_EQ(host.popups.size(), 3u);
  CSplashWindow::EnableSplashScreen(TRUE);
}

// In the navigation bar's template, buttons are tab stops and not group starts; every other item
// starts a group and is not a tab stop.
TEST(Resources, DialogBarButtonsAreTabStopsAndItsTextsStartGroups) {
  const DialogTemplate* bar = AfxFindDialogTemplate(IDD_NAVBAR);
  ASSERT_NE(bar, nullptr);
  for (int i = 0; i < bar->itemCount; ++i) {
    const DialogItem& item = bar->items[i];
    SCOPED_TRACE(item.text);
    const bool button = std::string(item.windowClass) == "BUTTON";
    EXPECT_EQ(item.style & WS_TABSTOP, button ? WS_TABSTOP : 0u);
    EXPECT_EQ(item.style & WS_GROUP, button ? 0u : WS_GROUP);
  }
}

}  // namespace
