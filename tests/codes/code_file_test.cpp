/*
 * Tests WriteCodeFile and ImportCodeFile against the fixture's list and device pipe. A written
 * file is the magic TVKF, a four-byte game count (3 is stored as 3,0,0,0) and one record per
 * selected game in selection order. An import merges the file into the downloaded list and uploads
 * the result. Refused or unreadable files leave the list area and the count of device writes
 * unchanged, and an upload the device refuses leaves the device's list in place.
 */
#include <filesystem>
#include <fstream>
#include <iterator>

#include "code_view_fixture.h"

namespace {

class CodeFileTest : public CodeViewTest {
 protected:
  std::string WriteFile(const std::string& name, const std::vector<BYTE>& bytes) {
    std::string path = Path(name);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }
  // Imports with a device that takes the block.
  void ImportAccepted(const std::string& path) {
    // Queues device answers so the upload after the merge is accepted.
    QueueUploadAnswers();
    view->ImportCodeFile(path.c_str());
  }
};

const std::vector<TGame> kGames = {
    {"Delta", {CheatWithCodes("d", 2, 0x80)}},
    {"Alpha", {}},
    {"Charlie", {CheatWithCodes("\xFC" "Lives", 1, 0x01), CheatWithCodes("c", 0)}},
    {"Bravo", {CheatWithCodes("b", 63)}},
};

TEST_F(CodeFileTest, WriterTakesTheGamesInSelectionOrder) {
  DownloadList(kGames);
  std::string path = Path("out.tvk");
  // The selection uses 1-based positions in the sorted index (Alpha 1, Bravo 2, Charlie 3, Delta
  // 4), so {1,3,4} writes Alpha, Charlie, Delta.
  ASSERT_TRUE(WriteCodeFile(path.c_str(), {1, 3, 4}));
  std::vector<BYTE> expected = {'T', 'V', 'K', 'F', 3, 0, 0, 0};
  for (int i : {1, 2, 0}) {  // Alpha, Charlie, Delta
    std::vector<BYTE> record = GameRecord(kGames[i]);
    expected.insert(expected.end(), record.begin(), record.end());
  }
  EXPECT_EQ(ReadFileBytes(path), expected);
  // A game selected twice is written and counted twice.
  ASSERT_TRUE(WriteCodeFile(path.c_str(), {2, 2}));
  EXPECT_EQ(ReadFileBytes(path), CodeFileBytes({kGames[3], kGames[3]}));
  // Only out.tvk is added next to the fixture folders, so no temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 3);  // datacv, webcv, out.tvk
}

TEST_F(CodeFileTest, AFileWrittenFromTheListImportsBackUnchanged) {
  DownloadList(kGames);
  std::vector<BYTE> before = ListArea();
  std::string path = Path("all.tvk");
  ASSERT_TRUE(WriteCodeFile(path.c_str(), {1, 2, 3, 4}));
  size_t writes = Writes();
  ImportAccepted(path);
  EXPECT_EQ(ListArea(), before);
  EXPECT_GT(Writes(), writes);
  std::vector<BYTE> sent = UploadedImage();
  // The uploaded block has a 128-byte header before the list, which must equal the list as it was.
  EXPECT_EQ(std::vector<BYTE>(sent.begin() + 128, sent.end()), before);
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, "Codes Added/Merged");
  EXPECT_EQ(host.messages[0].caption, "lumio");
  EXPECT_EQ(host.messages[0].status, "Codes Added/Merged");
}

TEST_F(CodeFileTest, AnEmptyCodeFileIsMergedAndUploaded) {
  DownloadList(kGames);
  size_t writes = Writes();
  ImportAccepted(WriteFile("empty.tvk", {'T', 'V', 'K', 'F', 0, 0, 0, 0}));
  EXPECT_GT(Writes(), writes);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Codes Added/Merged"});
}

TEST_F(CodeFileTest, ImportMergesNewGames) {
  DownloadList(kGames);
  ImportAccepted(WriteFile("new.tvk", CodeFileBytes({{"Echo", {CheatWithCodes("e", 1)}}})));
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "Delta", "Echo"}));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Codes Added/Merged"});
}

// Files the import refuses: the list and the device stay as they were.
TEST_F(CodeFileTest, RefusedFilesChangeNothing) {
  std::vector<BYTE> damaged = CodeFileBytes({{"Echo", {CheatWithCodes("e", 1)}}});
  // Dropping the last byte leaves the final record incomplete.
  damaged.pop_back();
  struct Case {
    const char* what;
    std::vector<BYTE> bytes;
    const char* message;
    const char* caption;
  } cases[] = {
      {"another case of the magic", {'t', 'v', 'k', 'f', 0, 0, 0, 0}, "Not a Tarrow code file", "lumio"},
      {"shorter than the magic", {'T', 'V', 'K'}, "Not a Tarrow code file", "lumio"},
      {"an empty file", {}, "Not a Tarrow code file", "lumio"},
      {"the magic alone", {'T', 'V', 'K', 'F'}, kCodeFileDamagedMessage, "Corvane"},
      {"a record cut short", damaged, kCodeFileDamagedMessage, "Corvane"},
  };
  DownloadList(kGames);
  std::vector<BYTE> before = ListArea();
  size_t writes = Writes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host.messages.clear();
    view->ImportCodeFile(WriteFile("refused.tvk", c.bytes).c_str());
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].text, c.message);
    EXPECT_EQ(host.messages[0].caption, c.caption);
    EXPECT_EQ(host.messages[0].status, c.message);
    // Neither the list nor the device may change for any refused file.
    EXPECT_EQ(ListArea(), before);
    EXPECT_EQ(Writes(), writes);
  }
  host.messages.clear();
  view->ImportCodeFile(Path("missing.tvk").c_str());
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kCodeFileUnreadableMessage});
}

TEST_F(CodeFileTest, ImportBeforeAnyDownloadIsRefused) {
  // No download came first, so no list exists and nothing is sent to the device.
  view->ImportCodeFile(WriteFile("new.tvk", CodeFileBytes({{"Echo", {}}})).c_str());
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kNoCodeListMessage});
  EXPECT_EQ(g_codeList, nullptr);
  EXPECT_TRUE(pipe->writes.empty());
}

TEST_F(CodeFileTest, AFailedUploadSaysTheMergeWasNotMade) {
  DownloadList(kGames);
  // One answer is queued, then the image of the original list, so after the refused upload the
  // re-read brings back the device's own list.
  QueueUploadAnswers(1);
  QueueDownload(Image(kGames));
  view->ImportCodeFile(WriteFile("new.tvk", CodeFileBytes({{"Echo", {}}})).c_str());
  EXPECT_EQ(host.MessageTexts(),
            (std::vector<std::string>{"Checksum Error", "The change was not made: the Tarrow did not take the new "
                                                        "cheat-code list. The list it holds is shown."}));
  EXPECT_LT(CodeListFindGame(Name("Echo")), 0) << "the list is the device's again";
}


}  // namespace
