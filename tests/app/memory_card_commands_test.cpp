/*
 * Tests the memory-card commands that Dispatch runs for a posted form string. Each test queues the
 * device's replies with the fixture's Queue helpers, which are consumed in the order the command
 * talks to the device, so the queue calls must follow that order. It then checks what was sent
 * (Sent(n) against Command), the host's message boxes and status lines, the page navigated to, and
 * globals such as g_bDirCurrent, g_bCardRead and g_bDeviceMemMode. QueueCardAsRead returns how
 * many writes its listing takes, so that count is the index of the next command sent.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/form_protocol.h"
#include "app_fixture.h"
#include "codes/codes.h"

namespace {

using MemoryCardCommandsTest = AppTest;

TEST_F(MemoryCardCommandsTest, ReadCardShowsTheCardPageOfACard) {
  InstallWebContent();
  // The card status reply comes first and the empty listing after it, because the command asks for
  // the status before it lists the card.
  QueueExchange(CARD_STATUS_CARD);
  QueueEmptyCard();
  EXPECT_FALSE(Dispatch("readCard.x=5&readCard.y=5"));
  EXPECT_EQ(Sent(0), Command(CMD_CARD_STATUS));
  EXPECT_EQ(host.LastStatus(), "Directory structure read.");
  EXPECT_EQ(LastPage(), "index.htm");
  EXPECT_EQ(g_bCardRead, 1);
  EXPECT_EQ(g_bDeviceMemMode, 0);
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(MemoryCardCommandsTest, ReadCardWithoutACardShowsTheDevicesCodeList) {
  g_bCardRead = 1;
  QueueExchange(CARD_STATUS_DEVICE_ONLY);
  pipe->QueueVerdict(0);
  // A code list image of all zeros reads as an empty list; it answers the second write, after the
  // card status at Sent(0).
  pipe->QueueReply(std::vector<uint8_t>(CODELIST_IMAGE_SIZE, 0));  // an empty list
  EXPECT_FALSE(Dispatch("readCard.x=5&readCard.y=5"));
  EXPECT_EQ(g_bDeviceMemMode, 1);
  EXPECT_EQ(g_bCardRead, 0);
  EXPECT_EQ(Sent(1), Command(CMD_READ_CODE_LIST));
  EXPECT_EQ(LastPage(), "tarrow/gamelist.htm");
  EXPECT_TRUE(host.messages.empty());
}

TEST_F(MemoryCardCommandsTest, ReadCardEndsTheProgramOnAnUnknownStatusOrASilentDevice) {
  // Status 1 is none of the CARD_STATUS values, so the command gives up with the port message.
  QueueExchange(1);
  EXPECT_THROW(Dispatch("readCard.x=1"), ProcessEnded);
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"No Memory card or Tarrow found in Port 0 on your PS2"});

  host.messages.clear();
  // Nothing is queued this time, so the exchange gets no reply at all.
  EXPECT_THROW(Dispatch("readCard.x=1"), ProcessEnded);  // nothing answers
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Communication error"});
  EXPECT_TRUE(host.navigations.empty());
}

TEST_F(MemoryCardCommandsTest, DeleteFilesSendsEachCheckedFileAndGoesOnAfterAFailure) {
  AddSave("BESLES-00001", {"icon.sys", "A.DAT", "B.DAT"});
  const int save = AddSave("BESLES-00002", {"icon.sys", "C.DAT"});
  g_openSave = save - 1;
  const size_t look = QueueCardAsRead();
  // The first reply (1) fails the first delete (B.DAT, files[2]); the second (0) deletes A.DAT.
  // The loop goes on past the failure, and the status line ends on the error.
  QueueExchange(1);
  QueueExchange(0);

  // Files are sent in the order they are checked: MEMC002, then MEMC001.
  EXPECT_FALSE(Dispatch("list=MEMC002&list=MEMC001&delete.x=4&delete.y=4"));
  EXPECT_EQ(host.MessageTexts(),
            (std::vector<std::string>{"Are you sure you want to delete selected files?", "Error deleting file"}));
  EXPECT_EQ(host.messages[0].type, MB_YESNO);
  CardItem** files = CardItemChildren(g_cardItems[0]);
  EXPECT_EQ(Sent(look), Command(CMD_DELETE_FILE, &files[2]->entry, sizeof(CardDirEntry)));
  EXPECT_EQ(Sent(look + 1), Command(CMD_DELETE_FILE, &files[1]->entry, sizeof(CardDirEntry)));
  // The status line never calls the command a success after a file was not deleted.
  EXPECT_EQ(host.statusTexts, (std::vector<std::string>{"File (A.DAT) deleted.", "Error deleting file"}));
  EXPECT_EQ(g_bDirCurrent, 0);
  EXPECT_EQ(LastPage(), "index.htm");
}

// A device answer whose sum does not match may say anything: a delete or a
// format it answers so is never shown as done. The card is read again.
TEST_F(MemoryCardCommandsTest, AChangeWhoseAnswerIsDamagedIsNeverShownAsDone) {
  AddSave("BESLES-00001", {"icon.sys", "A.DAT"});
  g_openSave = 0;
  QueueCardAsRead();
  // A reply with a spoiled sum puts up a checksum message, and the delete counts as failed.
  QueueExchange(0, 0, /*spoilSum=*/true);
  EXPECT_FALSE(Dispatch("list=MEMC001&delete.x=1"));
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{"Are you sure you want to delete selected files?",
                                                           "Checksum Error", "Error deleting file"}));
  EXPECT_EQ(host.statusTexts, std::vector<std::string>{"Error deleting file"});
  EXPECT_EQ(g_bDirCurrent, 0);

  host.messages.clear();
  host.statusTexts.clear();
  // For the format: the card is listed, its status is asked, it is listed again, and then the
  // spoiled format reply comes.
  QueueCardAsRead();
  QueueExchange(CARD_STATUS_CARD);
  QueueCardAsRead();
  QueueExchange(0, 0, /*spoilSum=*/true);
  EXPECT_FALSE(Dispatch("format.x=1"));
  EXPECT_EQ(host.MessageTexts(), (std::vector<std::string>{"ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?",
                                                           "Checksum Error", "Format FAILED"}));
  EXPECT_EQ(host.LastStatus(), "Format FAILED");
  EXPECT_EQ(LastPage(), "index.htm");
}

TEST_F(MemoryCardCommandsTest, DeleteFilesRefusesWhatItCannotUseAndChangesNothing) {
  AddSave("BESLES-00001", {"icon.sys", "A.DAT"});
  const struct {
    const char* name;
    int openSave;
    const char* post;
    // A null message means the refusal is checked only for the text "No save is open".
    const char* message;
  } cases[] = {
      {"nothing checked", 0, "delete.x=1", "There is nothing selected to delete"},
      {"no file page opened", -1, "list=MEMC001&delete.x=1", nullptr},
      {"number past the files", 0, "list=MEMC002&delete.x=1", kInvalidSelectionMessage},
      {"not a number", 0, "list=MEMCx01&delete.x=1", kInvalidSelectionMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.messages.clear();
    g_openSave = c.openSave;
    EXPECT_FALSE(Dispatch(c.post));
    ASSERT_EQ(host.messages.size(), 2u);
    EXPECT_EQ(host.messages[0].text, "Are you sure you want to delete selected files?");
    if (c.message) EXPECT_EQ(host.messages[1].text, c.message);
    else EXPECT_NE(host.messages[1].text.find("No save is open"), std::string::npos);
  }
  // Answering no to the question ends the command before any write, and the listing stays current.
  host.answers = {IDNO};
  g_openSave = 0;
  EXPECT_FALSE(Dispatch("list=MEMC001&delete.x=1"));
  EXPECT_TRUE(pipe->writes.empty());
  EXPECT_TRUE(host.navigations.empty());
  EXPECT_EQ(g_bDirCurrent, 1);
}

TEST_F(MemoryCardCommandsTest, DeleteSavesRemovesEachCheckedSaveWithoutAQuestion) {
  AddSave("BESLES-00001");
  AddSave("BESLES-00002");
  const CardDirEntry second = g_cardItems[1]->entry;
  const size_t look = QueueCardAsRead();
  QueueExchange(0);
  // The second reply (2) fails the second removal. The held listing is then emptied (count 0) and
  // marked stale.
  QueueExchange(2);

  // MEMC001 is checked first, so the first removal sent is the second save's.
  EXPECT_FALSE(Dispatch("list=MEMC001&list=MEMC000&DELSAVE.x=1&DELSAVE.y=1"));
  EXPECT_EQ(host.MessageTexts(), std::vector<std::string>{"Error deleting save"});
  EXPECT_EQ(Sent(look), Command(CMD_REMOVE_DIR, &second, sizeof second));
  EXPECT_EQ(g_cardItemCount, 0);
  EXPECT_EQ(g_bDirCurrent, 0);
  EXPECT_EQ(LastPage(), "index.htm");
}

TEST_F(MemoryCardCommandsTest, DeleteSavesRefusesAnEmptyOrForeignSelection) {
  AddSave("BESLES-00001");
  // One save is held, so MEMC001 names nothing and the whole selection is refused before anything
  // is sent.
  for (const char* post : {"DELSAVE.x=1", "list=MEMC000&list=MEMC001&DELSAVE.x=1"}) {
    host.messages.clear();
    EXPECT_FALSE(Dispatch(post));
    ASSERT_EQ(host.messages.size(), 1u) << post;
  }
  EXPECT_EQ(host.messages[0].text, kInvalidSelectionMessage);
  EXPECT_TRUE(pipe->writes.empty());
  EXPECT_EQ(g_cardItemCount, 1);
}

// The card status ends the device's notice of another card: the root is listed before
// it and again after it, right before the format.
TEST_F(MemoryCardCommandsTest, FormatAsksChecksTheCardAndFormats) {
  AddSave("BESLES-00001");
  const size_t look = QueueCardAsRead();
  QueueExchange(CARD_STATUS_CARD);
  QueueCardAsRead();
  QueueExchange(0);
  EXPECT_FALSE(Dispatch("format.x=1&format.y=1"));
  // The format payload is "FORMAT 8MEG", zero-padded to 16 bytes. The root listing sends a 64-byte
  // name of all zeros.
  const char payload[16] = "FORMAT 8MEG";
  char root[64] = {};
  EXPECT_EQ(Sent(look), Command(CMD_CARD_STATUS));
  EXPECT_EQ(Sent(look + 1), Command(CMD_FIND_FIRST, root, sizeof root));
  // The first listing takes writes 0 to look-1, and the card status is write look. The second
  // listing takes look+1 to 2*look, so the format is write 2*look+1.
  EXPECT_EQ(Sent(2 * look + 1), Command(CMD_FORMAT, payload, sizeof payload));
  EXPECT_EQ(host.MessageTexts(),
            (std::vector<std::string>{"ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?", "Format COMPLETE"}));
  EXPECT_EQ(host.statusTexts, (std::vector<std::string>{"Formating Memory card....", "Format COMPLETE"}));
  EXPECT_EQ(g_bDirCurrent, 0);
  EXPECT_EQ(LastPage(), "index.htm");
}

TEST_F(MemoryCardCommandsTest, FormatStopsWithoutACardOrOnAChecksumMismatch) {
  host.answers = {IDNO};
  EXPECT_FALSE(Dispatch("format.x=1"));
  EXPECT_TRUE(pipe->writes.empty());

  QueueCardAsRead();
  QueueExchange(CARD_STATUS_DEVICE_ONLY);
  EXPECT_FALSE(Dispatch("format.x=1"));
  EXPECT_EQ(host.messages.back().text, "No Memory card in Port 0 on your PS2");
  EXPECT_EQ(host.messages.back().caption, "lumio");
  // Two writes in all: the listing and the card status, with no format after them.
  EXPECT_EQ(pipe->writes.size(), 2u);

  QueueCardAsRead();
  QueueExchange(CARD_STATUS_CARD);
  QueueCardAsRead();
  // A verdict of 1 refuses the format's sum. The command stops there, with no page change, and the
  // listing stays current.
  pipe->QueueVerdict(1);
  EXPECT_FALSE(Dispatch("format.x=1"));
  EXPECT_EQ(host.messages.back().text, "Checksum Error");
  EXPECT_TRUE(host.navigations.empty());
  EXPECT_EQ(g_bDirCurrent, 1);

  QueueCardAsRead();
  QueueExchange(CARD_STATUS_CARD);
  QueueCardAsRead();
  // Any format reply other than 0 (here 5) is reported as a failed format.
  QueueExchange(5);
  EXPECT_FALSE(Dispatch("format.x=1"));
  EXPECT_EQ(host.messages.back().text, "Format FAILED");
  EXPECT_EQ(host.LastStatus(), "Format FAILED");
}

// The card page shows the read's saves in the order it sorts them: the card in the port,
// listed in its own order, is still the one read.
TEST_F(MemoryCardCommandsTest, TheCardReadIsKnownInWhateverOrderThePageShowsIt) {
  AddSave("BESLES-00001");
  AddSave("BESLES-00002");
  const size_t look = QueueCardAsRead();
  // The swap moves the held items as a sort on the page would, while the queued listing keeps the
  // device's order.
  std::swap(*g_cardItems[0], *g_cardItems[1]);  // as the page's sort moves them
  const CardDirEntry shownFirst = g_cardItems[0]->entry;
  QueueExchange(0);
  // MEMC000 names the save shown first, and the check against the device's listing still finds the
  // card the same.
  EXPECT_FALSE(Dispatch("list=MEMC000&DELSAVE.x=1"));
  EXPECT_TRUE(host.messages.empty());
  EXPECT_EQ(Sent(look), Command(CMD_REMOVE_DIR, &shownFirst, sizeof shownFirst));
}

// A device that cannot tell of another card put in: the card in the port lists other
// saves than the read showed, or answers the card status otherwise, and nothing is
// deleted or formatted.
TEST_F(MemoryCardCommandsTest, NoCommandChangesACardThatIsNotTheOneRead) {
  AddSave("BESLES-00001", {"A.DAT"});
  g_openSave = 0;
  CardDirEntry other = g_cardItems[0]->entry;
  // Only the created year differs, and that is enough to count as another card.
  other.created.year = 2010;
  for (const char* post : {"format.x=1", "list=MEMC000&DELSAVE.x=1", "list=MEMC000&delete.x=1"}) {
    SCOPED_TRACE(post);
    pipe->writes.clear();
    host.messages.clear();
    RememberCardRead(CardReadKind::kReadable);
    QueueEntry(0, other);
    // An entry with 0xFFFFFFFD ends the listing queued here.
    QueueEntry(0xFFFFFFFD, CardDirEntry{});
    EXPECT_FALSE(Dispatch(post));
    EXPECT_EQ(host.messages.back().text, kNotTheCardReadMessage);
    EXPECT_EQ(pipe->writes.size(), 2u) << "the root listing only";
  }

  const struct {
    bool readUnreadable;
    uint32_t status;
  } formats[] = {{false, CARD_STATUS_UNREADABLE}, {true, CARD_STATUS_CARD}};
  for (const auto& f : formats) {
    SCOPED_TRACE(f.readUnreadable ? "read unreadable, now readable" : "read readable, now unreadable");
    view->FreeCardDirectory();
    pipe->writes.clear();
    host.messages.clear();
    QueueCardAsRead();
    if (f.readUnreadable) RememberCardRead(CardReadKind::kUnreadable);
    QueueExchange(f.status);
    EXPECT_FALSE(Dispatch("format.x=1"));
    EXPECT_EQ(host.messages.back().text, kNotTheCardReadMessage);
    // The command stops after the card status at Sent(1), so no format is sent.
    EXPECT_EQ(Sent(1), Command(CMD_CARD_STATUS));
    EXPECT_EQ(pipe->writes.size(), 2u) << "no format";
  }
}

TEST_F(MemoryCardCommandsTest, CheckOutThatWritesNothingLeavesThePage) {
  // With nothing to check out, no navigation happens and the listing stays current.
  EXPECT_FALSE(Dispatch("checkout.x=1"));
  EXPECT_TRUE(host.navigations.empty());
  EXPECT_EQ(g_bDirCurrent, 1);
}

}  // namespace
