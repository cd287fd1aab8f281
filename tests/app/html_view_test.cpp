#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "card_image_builder.h"
#include "platform/device/virtual_device.h"

namespace {

class HtmlViewTest : public AppTest {
 protected:
  // A navigation as the browser announces it; true when the view cancelled it.
  bool Navigate(const std::string& url, const std::string& post = "") {
    CByteArray data = post.empty() ? CByteArray() : Post(post);
    BOOL cancel = FALSE;
    view->OnBeforeNavigate2(url.c_str(), 0, nullptr, data, nullptr, &cancel);
    return cancel != FALSE;
  }
  std::string Url(const std::string& page) const { return "file:///" + dir.string() + "/webcv/" + page; }
};

TEST_F(HtmlViewTest, PageLoadsAreWrittenFromTheirTemplates) {
  InstallWebContent();
  EXPECT_FALSE(Navigate(Url("index.htm")));
  EXPECT_FALSE(Navigate(Url("manage/manage.htm")));
  EXPECT_TRUE(std::filesystem::exists(Path("webcv/index.htm")));
  EXPECT_TRUE(std::filesystem::exists(Path("webcv/manage/manage.htm")));
  // The first test that matches decides: a card page that names a code file is a card page.
  std::filesystem::create_directories(Path("webcv/codes.tvk"));
  EXPECT_FALSE(Navigate(Url("codes.tvk/index.htm")));
  EXPECT_TRUE(std::filesystem::exists(Path("webcv/codes.tvk/index.htm")));
  EXPECT_TRUE(host.navigations.empty());
}

TEST_F(HtmlViewTest, LinksThatTheProgramServesAreCancelledAndReplaced) {
  InstallWebContent();
  AddSave("BESLES-00001", {"icon.sys"});
  const struct {
    const char* link;
    const char* page;
  } cases[] = {
      {"showpic000", "stills/stills.htm"},
      {"showcodes001", "tarrow/codes/codelist.htm"},
      {"missing.tvk", "tarrow/gamelist.htm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_TRUE(Navigate(Url(c.link)));
    EXPECT_EQ(LastPage(), c.page);
    EXPECT_EQ(g_bProgramNav, 1);
    g_bProgramNav = 0;
  }
}

TEST_F(HtmlViewTest, PostsGoToTheDispatcherUnlessTheProgramNavigated) {
  // The program's own navigation is a page load even with posted data.
  g_bProgramNav = 1;
  EXPECT_FALSE(Navigate(Url("nothing.htm"), "format.x=1"));
  EXPECT_EQ(g_bProgramNav, 0);
  EXPECT_TRUE(host.messages.empty());
  // A post that no command takes goes ahead; a command's FALSE cancels.
  EXPECT_FALSE(Navigate(Url("index.htm"), "list=MEMC001"));
  EXPECT_TRUE(Navigate(Url("index.htm"), "sort.x=1"));
  EXPECT_EQ(LastPage(), "index.htm");
}

TEST_F(HtmlViewTest, WhileBusyEveryNavigationStillWritesItsPageAndIsCancelled) {
  InstallWebContent();
  view->m_bBusy = 1;
  EXPECT_TRUE(Navigate(Url("index.htm")));
  EXPECT_TRUE(std::filesystem::exists(Path("webcv/index.htm")));
  EXPECT_TRUE(Navigate(Url("index.htm"), "list=MEMC001"));
  view->OnNavBack();
  view->OnNavForward();
  EXPECT_EQ(host.backs + host.forwards, 0);
  view->m_bBusy = 0;
  view->OnNavBack();
  view->OnNavForward();
  EXPECT_EQ(host.backs, 1);
  EXPECT_EQ(host.forwards, 1);
}

TEST_F(HtmlViewTest, StaleCardPageReadsTheCardAgainWhenItHasLoaded) {
  const std::string url = Url("index.htm");
  view->OnDocumentComplete(url.c_str());
  EXPECT_TRUE(pipe->writes.empty());

  g_bDirCurrent = 0;
  QueueEmptyCard();
  QueueExchange(CARD_STATUS_CARD);  // an empty listing: the card is asked whether it is there
  view->OnDocumentComplete(url.c_str());
  EXPECT_EQ(Sent(0)[0], CMD_FIND_FIRST);
  EXPECT_EQ(Sent(1)[0], CMD_CARD_STATUS);
  EXPECT_EQ(host.LastStatus(), "Directory structure read.");
  EXPECT_EQ(host.navigations, std::vector<std::string>{url});
  EXPECT_EQ(g_bProgramNav, 1);
  EXPECT_EQ(g_bDirCurrent, 1);

  // A card taken out is not "read".
  for (uint32_t status : {CARD_STATUS_DEVICE_ONLY, CARD_STATUS_UNREADABLE}) {
    g_bDirCurrent = 0;
    g_bCardRead = 1;
    QueueEmptyCard();
    QueueExchange(status);
    view->OnDocumentComplete(url.c_str());
    EXPECT_EQ(host.LastStatus(), "No readable memory card in port 0.");
    EXPECT_EQ(g_bCardRead, 0);
  }

  g_bDirCurrent = 0;
  EXPECT_THROW(view->OnDocumentComplete(url.c_str()), ProcessEnded);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Communication error"});
}

TEST_F(HtmlViewTest, CheckInFormArmsDoneWhenItHasLoaded) {
  view->OnDocumentComplete(Url("check_in/check_in.htm").c_str());
  EXPECT_EQ(g_bCheckInArmed, 1);
}

TEST_F(HtmlViewTest, HomeFillsTheBarAndGoesToTheModesPage) {
  for (int mode : {0, 1}) {
    g_bDeviceMemMode = mode;
    host.statusTexts.clear();
    const int updates = host.progressUpdates;
    view->OnCmdMsg(IDC_NAV_HOME);
    EXPECT_EQ(host.statusTexts, (std::vector<std::string>{"Going Home", "Last command completed successful."}));
    EXPECT_GE(host.progressUpdates - updates, 200);
    EXPECT_EQ(host.progressUpper, 200);
    EXPECT_EQ(host.progressPos, 0);
    EXPECT_EQ(frame.m_wndMyDialogBar.m_ctlProgress.GetPos(), 0);
    EXPECT_EQ(view->m_bBusy, 0);
    EXPECT_EQ(LastPage(), mode ? "tarrow/gamelist.htm" : "index.htm");
  }
}

TEST_F(HtmlViewTest, FileOpenCommandReadsTheCardButLeavesThePage) {
  QueueEmptyCard();
  EXPECT_TRUE(view->OnCmdMsg(ID_FILE_OPEN));
  EXPECT_EQ(host.LastStatus(), "Memory card files retrieved.");
  EXPECT_TRUE(host.navigations.empty());
}

// The first line of the check-out record this version writes.
const std::string kRecordHeader = "Lumio check-out in progress, format 2\n";

// Start-up takes the current directory: the test runs in its folder.
class StartUpTest : public HtmlViewTest {
 protected:
  void SetUp() override {
    HtmlViewTest::SetUp();
    before = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    std::filesystem::current_path(before);
    UsbioSetDeviceProvider(nullptr);
    HtmlViewTest::TearDown();
  }
  std::filesystem::path before;
};

TEST_F(StartUpTest, ReadEndpointFollowsTheLastMatchingDevice) {
  const struct {
    std::vector<std::pair<uint16_t, uint16_t>> ids;
    int endpoint;
  } cases[] = {
      {{{0x1234, 0x0001}}, 0x83},
      {{{0x0547, 0x2720}}, 0x82},
      {{{0x0547, 0x2720}, {0x067B, 0x2303}}, 0x83},
      {{{0x067B, 0x2303}, {0x0547, 0x2720}, {0x1234, 0x0001}}, 0x82},
  };
  for (const auto& c : cases) {
    InstallDevices(c.ids);
    host.navigations.clear();
    view->OnInitialUpdate();
    EXPECT_EQ(g_readEndpoint, c.endpoint);
    EXPECT_EQ(host.navigations, std::vector<std::string>{"file:///" + dir.string() + "/webcv/index.htm"});
  }
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(StartUpTest, StartUpRemovesOnlyTheTemporariesOfItsOwnWrites) {
  // The run folder, its data folder and the virtual device's folder, started for real.
  const std::filesystem::path device = dir / "device";
  std::filesystem::create_directories(device);
  UsbioSetDeviceProvider(CreateVirtualDeviceProvider(device.c_str()));
  // Names the atomic writer gives its temporaries, in the folders it writes in.
  const char* ours[] = {"datacv/.cheats.db.lumio-Ab12Cd", "datacv/.cheats2.db.lumio-Zz9yX8",
                        ".dltvk.tvk.lumio-q1W2e3", "device/.card.ps2.lumio-0a1B2c", "device/.codes.bin.lumio-xyzXYZ"};
  // The user's own files beside ours: backups and copies under names of their choosing,
  // and names that only look like ours.
  const char* theirs[] = {"card.ps2.bak001", "card.ps2.2024v1", "codes.bin.old123", "cheats.db.copy1a",
                          "cheats2.db.save12", "cheats.db2", "dltvk.tvk.2old4u", "card.ps2.backup", "card.ps2.v2",
                          "cheats.db.lumio-Ab12Cd", ".cheats.db.lumio-Ab12C", ".cheats.db.lumio-Ab12Cd7",
                          ".cheats.db.lumio-Ab_2Cd", ".notes.lumio-Ab12Cd"};
  std::map<std::string, std::vector<BYTE>> kept;
  int seed = 0;
  for (const char* folder : {"", "datacv/", "device/"})
    for (const char* name : theirs) {
      std::vector<BYTE> bytes(300 + seed);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<BYTE>(seed * 31 + i * 7);
      const std::string path = Path(std::string(folder) + name);
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      kept[path] = bytes;
      ++seed;
    }
  for (const char* name : ours) std::ofstream(Path(name)) << "half written";

  view->OnInitialUpdate();
  EXPECT_TRUE(host.messages.empty());
  for (const char* name : ours) EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
  for (const auto& [path, bytes] : kept) EXPECT_TRUE(ReadFileBytes(path) == bytes) << path << " was changed or removed";
}

// The record a cut-off check-out left: one the version before wrote names the saves and
// files the card may lack, whatever card the device finds in port 0 (that record does not
// say which card it was made for); anything else at that name gives a plain warning and
// no more.
TEST_F(StartUpTest, ACheckOutRecordLeftBehindIsReportedOnceAndOnlyTrustedWhenWhole) {
  const std::filesystem::path device = dir / "device";
  std::filesystem::create_directories(device);
  CardImageBuilder((device / "card.ps2").string()).AddSave("BASLUS-21050").AddFile("BASLUS-21050", "DATA", {1, 2});
  pipe.reset();  // the real device link
  UsbioSetDeviceProvider(CreateVirtualDeviceProvider(device.c_str()));
  const std::string path = Path("datacv/checkout.pending");
  const std::string header = "Lumio check-out in progress\n";
  auto startUp = [&] {
    host.messages.clear();
    view->OnInitialUpdate();
    return host.MessageTexts();
  };
  auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
  write(header + "save MY SAVE\nfile DATA\nfile NEXT\nsave Other\nfile X\n");
  EXPECT_EQ(startUp(), std::vector<std::string>{"A check-out onto the memory card was cut off before it ended. These "
                                                "files may be missing from the memory card: DATA, NEXT of the save "
                                                "\"MY SAVE\"; X of the save \"Other\". Checking those saves out "
                                                "again restores them."});
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(startUp().empty());

  const std::string damaged[] = {"",
                                 header,
                                 header + "save A\n",
                                 header + "file DATA\nsave A\n",
                                 header + "save A\nfile DA",
                                 header + "save A\nfile D\x01TA\n",
                                 header + "save A\nfile " + std::string(65, 'x') + "\n",
                                 header + "save A\nfile \n",
                                 header + "save A\nother B\n",
                                 "Another program's notes\nsave A\nfile B\n",
                                 header + "save A\nfile B\n" + std::string(70000, 'x'),
                                 // The record of this version, not whole.
                                 kRecordHeader + "save 41 0000000000000000 A\n",
                                 kRecordHeader + "save 41 0000000000000000\nfile 42\n",
                                 kRecordHeader + "save 41 00000000000000 A\nfile 42\n",
                                 kRecordHeader + "save 4 0000000000000000 A\nfile 42\n",
                                 kRecordHeader + "save 41 0000000000000000 A\nfile 4g\n",
                                 kRecordHeader + "save 41 0000000000000000 A\nfile 4200\n",
                                 kRecordHeader + "save 41 0000000000000000 A\nfile " + std::string(130, 'A') + "\n",
                                 kRecordHeader + "save A\nfile 42\n"};
  for (const std::string& text : damaged) {
    SCOPED_TRACE(text.substr(0, 80));
    write(text);
    const std::vector<std::string> messages = startUp();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "A check-out onto the memory card may have been cut off before it ended, and its record " +
                               path + " could not be read. Files of the saves it wrote may be missing from the "
                               "memory card; checking those saves out again restores them.");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  // A folder by that name is not the program's to remove.
  std::filesystem::create_directory(path);
  EXPECT_EQ(startUp().size(), 1u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A message about a record that a closed window answered was never read: the record
// stays and the next start tells it again, until a user has answered it.
TEST_F(StartUpTest, ACheckOutRecordStaysUntilAUserSawItsMessage) {
  InstallDevices({{0x067B, 0x2303}});
  const std::string path = Path("datacv/checkout.pending");
  for (const std::string record : {"Lumio check-out in progress\nsave MY SAVE\nfile DATA\n", "damaged"}) {
    SCOPED_TRACE(record);
    std::ofstream(path, std::ios::binary) << record;
    std::vector<std::string> told;
    for (bool closed : {true, true, false}) {
      host.windowClosed = closed;
      host.messages.clear();
      view->OnInitialUpdate();
      ASSERT_EQ(host.messages.size(), 1u);
      if (told.empty()) told = host.MessageTexts();
      EXPECT_EQ(host.MessageTexts(), told);
      EXPECT_EQ(std::filesystem::exists(path), closed);
    }
    EXPECT_NE(told[0].find(record == "damaged" ? "could not be read" : "DATA of the save"), std::string::npos);
  }
}

// A check-out record of this version when the card in port 0 cannot be looked at: the
// message says what the record says, and a device that does not answer or answers
// with a wrong sum ends nothing; the next command talks to it afresh.
TEST_F(StartUpTest, ACheckOutRecordIsToldAsItStandsWhenTheCardCannotBeLookedAt) {
  InstallDevices({{0x067B, 0x2303}});
  const struct {
    const char* name;
    bool answers;
    uint32_t verdict, status;
    bool spoiledSum;
  } cases[] = {
      {"no answer", false, 0, 0, false},
      {"no card", true, 0, CARD_STATUS_DEVICE_ONLY, false},
      {"unreadable card", true, 0, CARD_STATUS_UNREADABLE, false},
      {"refused sum", true, 1, CARD_STATUS_CARD, false},
      {"spoiled sum", true, 0, CARD_STATUS_CARD, true},
      {"silent after the card status", true, 0, CARD_STATUS_CARD, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(Path("datacv/checkout.pending"), std::ios::binary)
        << kRecordHeader + "save 4241534C55532D3231303530 0007050903040D07 MY SAVE\nfile 44415441\nfile 4E455854\n";
    if (c.answers) {
      pipe->QueueVerdict(c.verdict);
      pipe->QueueReply(ScriptedPipe::BigEndian(c.status), c.spoiledSum);
    }
    host.messages.clear();
    host.navigations.clear();
    view->OnInitialUpdate();
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"A check-out onto the memory card was cut off before it "
                                                            "ended. These files may be missing from the memory card: "
                                                            "DATA, NEXT of the save \"MY SAVE\". Checking the save "
                                                            "out again restores them. When that card is read again, "
                                                            "Lumio says what it lacks."});
    EXPECT_EQ(g_bCommError, 0);
    EXPECT_EQ(LastPage(), "index.htm");
    EXPECT_EQ(pipe->writes.at(0).at(8), CMD_CARD_STATUS);
    pipe->writes.clear();
  }
}

// A check-out record of this version is checked against the card in port 0: its save's
// folder there (its name may fill the whole 64-byte field) with the created stamp it had,
// and the files the record names that the folder now lacks.
TEST_F(StartUpTest, ACheckOutRecordNamesTheFilesTheCardInThePortLacks) {
  InstallDevices({{0x067B, 0x2303}});
  const CardTimeStamp created{0, 7, 5, 9, 3, 4, 0x070D};  // 0007050903040D07
  for (const std::string& folder : {std::string("BASLUS-21050"), std::string(64, 'F')}) {
    SCOPED_TRACE(folder.size());
    std::string hex;
    for (unsigned char c : folder) hex += "0123456789ABCDEF"[c >> 4], hex += "0123456789ABCDEF"[c & 15];
    std::ofstream(Path("datacv/checkout.pending"), std::ios::binary)
        << kRecordHeader + "save " + hex + " 0007050903040D07 MY SAVE\nfile 44415441\nfile 4E455854\n";
    CardDirEntry save{};
    std::memcpy(save.name, folder.data(), folder.size());
    save.created = created;
    CardDirEntry next{};
    std::memcpy(next.name, "NEXT", 4);
    QueueExchange(CARD_STATUS_CARD);
    QueueEntry(0, save);
    QueueEntry(0xFFFFFFFD, CardDirEntry{});
    QueueEntry(0, next);
    QueueEntry(0xFFFFFFFD, CardDirEntry{});
    host.messages.clear();
    view->OnInitialUpdate();
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"A check-out onto the memory card was cut off before it "
                                                            "ended. These files are missing from the memory card: "
                                                            "DATA of the save \"MY SAVE\". Checking the save out "
                                                            "again restores them."});
    EXPECT_FALSE(std::filesystem::exists(Path("datacv/checkout.pending")));
  }
}

TEST_F(StartUpTest, WithoutADeviceTheProgramEndsAfterItsMessage) {
  InstallDevices({});
  EXPECT_THROW(view->OnInitialUpdate(), ProcessEnded);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, "Please install USB cable drivers.");
  EXPECT_EQ(host.messages[0].caption, "Lumio");
  EXPECT_TRUE(host.navigations.empty());
}

}  // namespace
