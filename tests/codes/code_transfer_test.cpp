/*
 * Tests the download and upload of the cheat-code list through the view, using queued device
 * answers in a fake pipe and a fake host that records message boxes and page navigations. A
 * download first asks for the card status, then reads the list image, and loads the list only if
 * both its sum and its contents pass. An upload needs an earlier download: it sends that image's
 * header together with the edited list. When the device does not store the list, the list is read
 * again, so the pages show what the device holds.
 */
#include <cstring>

#include "code_view_fixture.h"

namespace {

constexpr const char* kNotFound = "Tarrow not found Please press OK to try again";

TEST_F(CodeViewTest, DownloadLoadsTheListAndShowsTheGamesPage) {
  QueueDownload(Image({{"Zed", {CheatWithCodes("z", 2)}}, {"Abc", {}}}));
  EXPECT_TRUE(view->DownloadCodeList());
  EXPECT_EQ(IndexNames(), (std::vector<std::string>{"Abc", "Zed"}));
  EXPECT_TRUE(host.messages.empty());
  ASSERT_EQ(host.navigations.size(), 1u);
  EXPECT_EQ(host.navigations[0], "file:///" + dir.string() + "/webcv/tarrow/gamelist.htm");
  ASSERT_GE(pipe->writes.size(), 2u);
  // Byte 8 of each written packet holds the command: the status question goes first, then the list
  // read.
  EXPECT_EQ(pipe->writes[0][8], CMD_CARD_STATUS);
  EXPECT_EQ(pipe->writes[1][8], CMD_READ_CODE_LIST);
}

TEST_F(CodeViewTest, UploadSendsTheHeaderOfTheLastDownloadAndTheEditedList) {
  std::vector<BYTE> image = Image({{"A", {CheatWithCodes("a", 1)}}, {"B", {}}, {"C", {}}}, 3);
  QueueDownload(image);
  ASSERT_TRUE(view->DownloadCodeList());
  ASSERT_EQ(CodeListDeleteGame(2), 1);
  QueueUploadAnswers();
  size_t before = pipe->writes.size();
  EXPECT_TRUE(view->UploadCodeList());
  EXPECT_EQ(Sent(before)[8], CMD_CARD_STATUS);

  std::vector<BYTE> sent = UploadedImage();
  // The first 40 header bytes come from the downloaded image, the next 36 are sent as zeros, and
  // bytes 76 to 123 are copied from the image again.
  EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 40, image.begin()));
  EXPECT_EQ(std::vector<BYTE>(sent.begin() + 40, sent.begin() + 76), std::vector<BYTE>(36, 0));
  EXPECT_TRUE(std::equal(sent.begin() + 76, sent.begin() + 124, image.begin() + 76));
  // Game A with one code takes 3 + 3 + 8 = 14 bytes, C takes 3, and the count adds 4, giving 21;
  // this length is sent little-endian at byte 124.
  uint32_t used = ListLength();
  EXPECT_EQ(used, ListBytes({{"A", {CheatWithCodes("a", 1)}}, {"C", {}}}).size());
  EXPECT_EQ(std::vector<BYTE>(sent.begin() + 124, sent.begin() + 128),
            (std::vector<BYTE>{BYTE(used), BYTE(used >> 8), BYTE(used >> 16), BYTE(used >> 24)}));
  // From byte 128 on, the list itself is sent.
  EXPECT_TRUE(std::equal(sent.begin() + 128, sent.end(), g_codeList));
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(CodeViewTest, UploadOfAnEmptyList) {
  QueueDownload(Image({{"Only", {}}}));
  ASSERT_TRUE(view->DownloadCodeList());
  ASSERT_EQ(CodeListDeleteGame(1), 1);
  QueueUploadAnswers();
  ASSERT_TRUE(view->UploadCodeList());
  std::vector<BYTE> sent = UploadedImage();
  // With no games the length is 4, just the count word, and it is followed by a count of 0.
  EXPECT_EQ(std::vector<BYTE>(sent.begin() + 124, sent.begin() + 132), (std::vector<BYTE>{4, 0, 0, 0, 0, 0, 0, 0}));
}

// A card in port 0, readable or not, is for the user to take out: one hint,
// nothing more is sent, and the program goes on to the games page in card mode.
TEST_F(CodeViewTest, ACardInThePortEndsTheHandshakeWithAHint) {
  // For both statuses, DownloadCodeList returns false, no list is loaded and g_bCodesFoundCard is
  // set.
  for (uint32_t status : {CARD_STATUS_CARD, CARD_STATUS_UNREADABLE}) {
    SCOPED_TRACE(status);
    host.messages.clear();
    host.navigations.clear();
    const size_t before = pipe->writes.size();
    QueueStatus(status);
    EXPECT_FALSE(view->DownloadCodeList());
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_NE(host.messages[0].text.find("no memory card in port 0"), std::string::npos) << host.messages[0].text;
    EXPECT_EQ(host.messages[0].caption, "Corvane");
    EXPECT_EQ(pipe->writes.size(), before + 1) << "only the status question";
    EXPECT_EQ(g_codeList, nullptr);
    EXPECT_EQ(g_bCodesFoundCard, 1);
    EXPECT_EQ(host.navigations, std::vector<std::string>{"file:///" + dir.string() + "/webcv/tarrow/gamelist.htm"});
  }
}

TEST_F(CodeViewTest, AnUnknownStatusFailsTheHandshakeThreeTimes) {
  // Three unknown answers give two prompts to try again, then a communication error that ends the
  // process.
  for (int i = 0; i < 3; ++i) QueueStatus(1);
  EXPECT_THROW(view->DownloadCodeList(), ProcessEnded);
  ASSERT_EQ(host.messages.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(host.messages[i].text, kNotFound);
    EXPECT_EQ(host.messages[i].caption, "lumio");
  }
  EXPECT_EQ(host.messages[2].text, "Communication error");
  EXPECT_EQ(host.messages[2].caption, "Corvane");
  EXPECT_EQ(g_codeList, nullptr);
}

TEST_F(CodeViewTest, TheSecondAttemptCostsOneMessage) {
  QueueStatus(1);
  QueueDownload(Image({{"G", {}}}));
  // One failed status costs one prompt; the retry downloads and loads the list.
  EXPECT_TRUE(view->DownloadCodeList());
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kNotFound});
  EXPECT_EQ(IndexNames(), std::vector<std::string>{"G"});
}

// A download whose sum does not match is shown and never loaded: the list read
// before stays.
TEST_F(CodeViewTest, ChecksumMismatchesAreShownAndNothingDamagedIsLoaded) {
  QueueDownload(Image({{"G", {}}}));
  EXPECT_TRUE(view->DownloadCodeList());
  // The second download is queued so that its sum fails. Two messages follow, and the list G
  // stays.
  QueueDownload(Image({{"H", {}}}), true);
  EXPECT_FALSE(view->DownloadCodeList());
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{"Checksum Error", kCodeListDamagedMessage}));
  EXPECT_EQ(IndexNames(), std::vector<std::string>{"G"});
  host.messages.clear();

  // Uploading: a refused block gives 0, and the list is read again from the device,
  // so the pages show what it holds rather than the change it did not take.
  CodeListDeleteGame(1);
  // After G is deleted, the device refuses the block and the list is read again, so G is back.
  QueueUploadAnswers(1);
  QueueDownload(Image({{"G", {}}}));
  EXPECT_FALSE(view->UploadCodeList());
  EXPECT_EQ(host.MessageTexts(),
            (std::vector<std::string>{"Checksum Error",
                                      "The change was not made: the Tarrow did not take the new cheat-code list. The "
                                      "list it holds is shown."}));
  EXPECT_EQ(IndexNames(), std::vector<std::string>{"G"});
}

// The device answers the block with what it did: a list it did not store is
// never shown as stored. The box says why; the list is read again.
TEST_F(CodeViewTest, AnAnswerOtherThanStoredShowsWhyAndTheListTheDeviceHolds) {
  const struct {
    uint32_t status;
    const char* message;
  } cases[] = {
      {0xFFFFFFFB,
       "The change was not made: the PC's disk is full, so the Tarrow's cheat-code list could not be written. The "
       "list it holds is shown."},
      {0xFFFFFFFC,
       "The change was not made: the Tarrow's cheat-code list could not be written on the PC. The list it holds is "
       "shown."},
      {0xFFFFFFFF, "The change was not made: the Tarrow did not store the new cheat-code list. The list it holds is shown."},
      {1, "The change was not made: the Tarrow did not store the new cheat-code list. The list it holds is shown."},
  };
  // Each case downloads A and B, deletes A, then gets the case's status as the upload answer,
  // followed by the held list.
  const std::vector<BYTE> held = Image({{"A", {}}, {"B", {}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    DownloadList({{"A", {}}, {"B", {}}});
    host.messages.clear();
    ASSERT_EQ(CodeListDeleteGame(1), 1);
    QueueUploadAnswers(0, c.status);
    QueueDownload(held);
    EXPECT_FALSE(view->UploadCodeList());
    EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{c.message});
    // A is shown again, as read from the device, and the games page is loaded.
    EXPECT_EQ(IndexNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(host.navigations.back(), "file:///" + dir.string() + "/webcv/tarrow/gamelist.htm");
  }
}

TEST_F(CodeViewTest, ADamagedListKeepsTheListAndImageBefore) {
  std::vector<BYTE> first = Image({{"First", {}}}, 5);
  QueueDownload(first);
  ASSERT_TRUE(view->DownloadCodeList());
  std::vector<BYTE> damaged = Image({{"Damaged", {CheatWithCodes("c", 3)}}}, 9);
  // The count sits big-endian at the list offset, so 0x20 in byte 2 adds 0x2000 to the count of 1,
  // giving 8193.
  damaged[CODELIST_IMAGE_LIST_OFFSET + 2] = 0x20;  // 8193 games
  QueueDownload(damaged);
  EXPECT_FALSE(view->DownloadCodeList());
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{kCodeListDamagedMessage});
  // No navigation follows the refusal.
  EXPECT_EQ(host.navigations.size(), 1u);
  EXPECT_EQ(IndexNames(), std::vector<std::string>{"First"});
  QueueUploadAnswers();
  ASSERT_TRUE(view->UploadCodeList());
  std::vector<BYTE> sent = UploadedImage();
  // The upload still sends the header of the first image.
  EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 40, first.begin()));
}

TEST_F(CodeViewTest, ASecondDownloadReplacesListAndImage) {
  QueueDownload(Image({{"One", {}}, {"Two", {}}}, 1));
  ASSERT_TRUE(view->DownloadCodeList());
  std::vector<BYTE> second = Image({{"Three", {}}}, 2);
  QueueDownload(second);
  ASSERT_TRUE(view->DownloadCodeList());
  EXPECT_EQ(IndexNames(), std::vector<std::string>{"Three"});
  QueueUploadAnswers();
  ASSERT_TRUE(view->UploadCodeList());
  std::vector<BYTE> sent = UploadedImage();
  // The header parts sent come from the second image.
  EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + 40, second.begin()));
  EXPECT_TRUE(std::equal(sent.begin() + 76, sent.begin() + 124, second.begin() + 76));
}

TEST_F(CodeViewTest, ABlockCutShortEndsTheProcessWithoutLoadingIt) {
  QueueStatus(CARD_STATUS_DEVICE_ONLY);
  pipe->QueueVerdict(0);
  // A full block of zeros, then nothing more.
  pipe->QueueRead(std::vector<BYTE>(LINK_BLOCK_SIZE, 0));  // then the device stops answering
  EXPECT_THROW(view->DownloadCodeList(), ProcessEnded);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Communication error"});
  EXPECT_EQ(g_codeList, nullptr);
  // Neither the list nor the image of an unfinished download is kept.
  EXPECT_EQ(g_codeListImage, nullptr);
}

TEST_F(CodeViewTest, NoUploadWithoutADownload) {
  // Without a download, nothing is sent.
  EXPECT_FALSE(view->UploadCodeList());
  EXPECT_TRUE(pipe->writes.empty());
}

}  // namespace
