// The save dialogs of archives and code files never hand out one of the
// program's own files, however the name is spelt.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../codes/code_list_fixture.h"
#include "../database/save_file_builder.h"
#include "app_fixture.h"
#include "platform/device/virtual_device.h"

namespace fs = std::filesystem;

namespace {

// The program started for real in its run folder, on the virtual device of device/.
class OwnFilesTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    before = fs::current_path();
    fs::current_path(dir);
    fs::create_directories(dir / "device");
    WriteBytes(Path("device/card.ps2"), Fill(4096, 7));  // a card the device cannot read: it stays as it is
    WriteBytes(Path("device/codes.bin"), Bytes(CODELIST_IMAGE_SIZE, 0x5A));
    RecordPlan record;
    record.folder = "BESLES-00001";
    record.name = "KEEP";
    record.files = {{"DATA", Fill(500, 3)}};
    WriteBytes(Path("datacv/cheats.db"), BuildSaveFile({record, record}));
    WriteBytes(Path("datacv/cheats2.db"), BuildSaveFile({record}));
    WriteBytes(Path("dltvk.tvk"), Fill(40, 9));
    UsbioSetDeviceProvider(CreateVirtualDeviceProvider(Path("device").c_str()));
    view->OnInitialUpdate();
    host.navigations.clear();
    view->LoadDatabaseHeaders();
    LoadList({{"A", {}}, {"B", {}}});
    // Other spellings of the same folders.
    fs::create_directory_symlink(dir / "datacv", dir / "alias");
    fs::create_directory_symlink("device", dir / "box");
  }
  void TearDown() override {
    fs::current_path(before);
    UsbioSetDeviceProvider(nullptr);
    AppTest::TearDown();
  }

  // Every file of the run folder's tree with the size and hash of its bytes; links as their targets.
  std::map<std::string, std::string> Tree() const {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().lexically_relative(dir).string();
      if (name.rfind("webcv", 0) == 0) continue;  // the pages start-up wrote
      if (it->is_symlink()) {
        files[name] = "-> " + fs::read_symlink(it->path()).string();
        it.disable_recursion_pending();
      } else if (it->is_regular_file()) {
        const std::string bytes = ReadFileText(it->path());
        files[name] = std::to_string(bytes.size()) + "#" + std::to_string(std::hash<std::string>{}(bytes));
      }
    }
    return files;
  }

  fs::path before;
};

TEST_F(OwnFilesTest, SaveDialogsRefuseEveryFileOfTheProgramHoweverSpelt) {
  fs::create_symlink(dir / "datacv/cheats.db", dir / "link.lmx");
  fs::create_symlink("device/codes.bin", dir / "link.tvk");
  const std::string names[] = {
      Path("datacv/cheats.db"), Path("datacv/cheats2.db"), Path("device/card.ps2"), Path("device/codes.bin"),
      Path("dltvk.tvk"),
      // The card's journal, which is there only while a command changes the card.
      Path("device/card.ps2.journal"),
      // The record of a check-out, which is there only while one runs.
      Path("datacv/checkout.pending"),
      Path("datacv/../datacv/cheats.db"), Path("datacv//./cheats2.db"), Path("alias/cheats.db"),
      Path("box/codes.bin"), Path("box/card.ps2.journal"), Path("link.lmx"), Path("link.tvk"), "datacv/cheats.db",
      "./device/../dltvk.tvk"};
  const std::map<std::string, std::string> tree = Tree();
  const struct {
    const char* what;
    BOOL (CLumioView::*command)(const char*);
    const char* post;
  } commands[] = {{"archive", &CLumioView::CmdSaveArchive, "list=MCDAT001&save.x=1"},
                  {"code file", &CLumioView::CmdSaveGames, "list=GALT002&SAVEGLST.x=1"}};
  for (const auto& c : commands)
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(c.what) + " saved as " + name);
      host.messages.clear();
      host.fileDialogs.clear();
      host.chosenFiles = {name};  // then the dialog is cancelled
      (view.get()->*c.command)(c.post);
      EXPECT_EQ(Tree(), tree);
      // The dialog says why and asks again.
      ASSERT_EQ(host.MessageTexts().size(), 1u) << host.MessageTexts().back();
      EXPECT_NE(host.messages[0].text.find("\"" + name + "\" is "), std::string::npos) << host.messages[0].text;
      EXPECT_NE(host.messages[0].text.find("one of the program's own files"), std::string::npos);
      ASSERT_EQ(host.fileDialogs.size(), 2u);
      EXPECT_FALSE(host.fileDialogs[1].open);
    }

  // Another name in the dialog that asks again is written as usual.
  host.messages.clear();
  host.chosenFiles = {Path("alias/cheats.db"), Path("alias/mine.lmx")};
  EXPECT_TRUE(view->CmdSaveArchive("list=MCDAT000&save.x=1"));
  EXPECT_EQ(host.MessageTexts().back(), "File(s) have been saved");
  EXPECT_TRUE(fs::exists(Path("datacv/mine.lmx")));
  EXPECT_EQ(Tree().at("datacv/cheats.db"), tree.at("datacv/cheats.db"));
}

}  // namespace
