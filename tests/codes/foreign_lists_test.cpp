// Lists and code files that this program did not make: built byte by byte as
// the device or another tool writes them. Long names and padding are taken;
// only a broken structure is refused.
#include <fstream>

#include "code_view_fixture.h"

namespace {

// A device list: "Activate " four times and "Gold" (40 display characters),
// its cheat of 300 letters, then "Bravo".
std::vector<BYTE> DeviceListWithLongNames() {
  std::vector<BYTE> list = {0, 0, 0, 2, 0xFB, 0xFB, 0xFB, 0xFB, 'G', 'o', 'l', 'd', 0, 1};
  list.insert(list.end(), 300, 'm');
  list.insert(list.end(), {0, 0x80 | (1 << 1), 0x20, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x63});
  list.insert(list.end(), {'B', 'r', 'a', 'v', 'o', 0, 0});
  return list;
}

class ForeignListTest : public CodeViewTest {
 protected:
  std::string WriteFile(const std::vector<BYTE>& bytes) {
    std::string path = Path("other.tvk");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  void ImportAccepted(const std::vector<BYTE>& file) {
    QueueUploadAnswers();
    view->ImportCodeFile(WriteFile(file).c_str());
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Codes Added/Merged"});
    host.messages.clear();
  }
};

TEST_F(ForeignListTest, DeviceNamesPastTheLimitsAreKeptAsStoredAndUploadedBack) {
  std::vector<BYTE> list = DeviceListWithLongNames();
  std::vector<BYTE> image(CODELIST_IMAGE_SIZE, 0);
  std::copy(list.begin(), list.end(), image.begin() + CODELIST_IMAGE_LIST_OFFSET);
  QueueDownload(image);
  ASSERT_TRUE(view->DownloadCodeList());
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"\xFB\xFB\xFB\xFB" "Gold", "Bravo"}));
  // The cheats page shows the long cheat name cut to its 255 characters.
  CodeListBuildCheatIndex(1);
  char shown[CODELIST_CHEAT_NAME_MAX + 1];
  EXPECT_EQ(CodeListExpandName(shown, sizeof shown, CodeListGetCheat(CodeListGetGame(1), 1), 0), 300u);
  EXPECT_EQ(std::string(shown), std::string(255, 'm'));

  QueueUploadAnswers();
  ASSERT_TRUE(view->UploadCodeList());
  std::vector<BYTE> sent = UploadedImage();
  EXPECT_EQ(std::vector<BYTE>(sent.begin() + CODELIST_IMAGE_LIST_OFFSET,
                              sent.begin() + CODELIST_IMAGE_LIST_OFFSET + static_cast<long>(list.size())),
            list);
  EXPECT_EQ(sent[124] | (sent[125] << 8), static_cast<int>(list.size()));
}

TEST_F(ForeignListTest, LongNamesOfACodeFileAreCutWhenMerged) {
  DownloadList({{"Bravo", {}}});
  // "TVKF", one game: a 32-letter name whose cheat has 300 letters and one code.
  std::vector<BYTE> file = {'T', 'V', 'K', 'F', 1, 0, 0, 0};
  const std::string name32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef";
  file.insert(file.end(), name32.begin(), name32.end());
  file.insert(file.end(), {0, 1});
  file.insert(file.end(), 300, 'c');
  file.insert(file.end(), {0, 1 << 1, 0x20, 0, 0, 1, 0, 0, 0, 2});
  ImportAccepted(file);
  ASSERT_EQ(IndexNames(), (std::vector<std::string>{name32.substr(0, 31), "Bravo"}));
  TGame expected{name32.substr(0, 31), {{std::string(255, 'c'), 0, {{0x20000001, 2}}}}};
  EXPECT_EQ(ReadGame(CodeListGetGame(1)), expected);
  // The same file again finds its game and cheat instead of adding them twice.
  std::vector<BYTE> before = std::vector<BYTE>(g_codeList, CodeListGetEnd());
  ImportAccepted(file);
  EXPECT_EQ(std::vector<BYTE>(g_codeList, CodeListGetEnd()), before);
}

TEST_F(ForeignListTest, PaddingAfterTheLastGameIsIgnored) {
  DownloadList({{"Bravo", {}}});
  // One game "Alpha" without cheats, then the 0x1A with which old tools pad files.
  ImportAccepted({'T', 'V', 'K', 'F', 1, 0, 0, 0, 'A', 'l', 'p', 'h', 'a', 0, 0, 0x1A});
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "Bravo"}));
}

TEST(CodeListCutName, CutsTheDisplayTextAtItsLimit) {
  struct Case {
    const char* name;
    const char* cut;
    bool wasCut;
  } cases[] = {
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcde", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde", false},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde", true},
      // Three words of ten letters and "Lives": its first letter is spelled out.
      {"\xFC\xFC\xFC\xF8", "\xFC\xFC\xFC" "L", true},
      {"\xFB\xFB\xFB\xFB" "Gold", "\xFB\xFB\xFB" "Acti", true},
      {"\xFA\xFA\xFA\xFA\xFA", "\xFA\xFA\xFA\xFA\xFA", false},  // 30 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BYTE out[CODELIST_GAME_NAME_MAX + 1];
    EXPECT_EQ(CodeListCutName(out, Name(c.name), CODELIST_GAME_NAME_MAX), c.wasCut);
    EXPECT_STREQ(reinterpret_cast<char*>(out), c.cut);
    char text[64];
    EXPECT_LE(CodeListExpandName(text, sizeof text, out, 0), static_cast<size_t>(CODELIST_GAME_NAME_MAX));
  }
}

}  // namespace
