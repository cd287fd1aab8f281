// What the device answers for the card in its port: a card taken out after it
// was read, and images that are cut short, empty or not formatted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "device_commands.h"
#include "virtual_device_fixture.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {

using namespace host;

using CardPortTest = VirtualDeviceFixture;

// A read the device could not serve: the bytes come, and the sum says they are not the file's.
bool ReadFails(const CardDirEntry& e) {
  Command(CMD_READ_FILE, EntryBytes(e));
  ReceiveBlock(e.length);
  return VerifyReceiveChecksum() != 0;
}

TEST_F(CardPortTest, ACardTakenOutFailsEveryCardCommand) {
  rig.Stop();
  rig.Card().AddSave("BESLES-1").AddFile("BESLES-1", "data", Pattern(3000, 4));
  rig.Start();
  ASSERT_EQ(CardStatus(), CARD_STATUS_CARD);
  const CardDirEntry data = List("BESLES-1").at(0);
  ASSERT_EQ(ReadFile(data), Pattern(3000, 4));

  // Taken out between two commands, with no card status between them: every card
  // command fails, and says the card is not the host's, until the host asks.
  fs::remove(rig.CardPath());
  EXPECT_TRUE(ReadFails(data));
  CardDirEntry e{};
  EXPECT_EQ(FindFirst("", &e), CARD_STATUS_CHANGED);
  EXPECT_EQ(CardStatus(), CARD_STATUS_DEVICE_ONLY);
}

TEST_F(CardPortTest, DamagedImagesAreUnreadableCardsNeverEmptyOrGoodOnes) {
  rig.Stop();
  rig.Card().AddSave("BESLES-1").AddFile("BESLES-1", "data", Pattern(3000, 4));
  const std::vector<BYTE> whole = ReadFileBytes(rig.CardPath());
  rig.Start();
  const CardDirEntry data = List("BESLES-1").at(0);

  auto cut = [&](size_t n) { return std::vector<BYTE>(whole.begin(), whole.begin() + std::min(n, whole.size())); };
  std::vector<BYTE> garbage(whole.size());
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<BYTE>(i * 7 + 3);
  const struct {
    const char* what;
    std::vector<BYTE> image;
  } cases[] = {{"cut to 150,000 bytes", cut(150000)},
               {"cut to 400,000 bytes", cut(400000)},
               {"empty", {}},
               {"35 bytes", cut(35)},
               {"all zero", std::vector<BYTE>(whole.size(), 0)},
               {"garbage", garbage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(rig.CardPath(), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(c.image.data()), static_cast<std::streamsize>(c.image.size()));
    EXPECT_EQ(CardStatus(), 0xFFFFFFFFu) << "a card is in the port, but it cannot be read";
    CardDirEntry e{};
    EXPECT_EQ(FindFirst("", &e), 0xFFFFFFFEu);
    EXPECT_TRUE(ReadFails(data));
    EXPECT_EQ(CreateDir("NEW"), 0xFFFFFFFFu);
    EXPECT_EQ(ReadFileBytes(rig.CardPath()), c.image) << "the image is left as it was";
  }

  // Such a card can be formatted, and is then an empty card.
  EXPECT_EQ(Format(FormatPayload()), 0u);
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  EXPECT_TRUE(List("").empty());
}

// A file far larger than any memory card (its card at the start) is never held in
// memory whole: its card reads, and a change of it fails and leaves the file as it was.
TEST_F(CardPortTest, AnImageLargerThanAnyCardReadsButTakesNoChange) {
  rig.Stop();
  rig.Card().AddSave("BESLES-1").AddFile("BESLES-1", "data", Pattern(3000, 4));
  fs::resize_file(rig.CardPath(), uintmax_t{129} << 20);
  const std::vector<BYTE> image = ReadFileBytes(rig.CardPath());
  rig.Start();
  ASSERT_EQ(CardStatus(), CARD_STATUS_CARD);
  const CardDirEntry data = Find("BESLES-1", "data");
  EXPECT_EQ(ReadFile(data), Pattern(3000, 4));
  EXPECT_EQ(EntryCommand(CMD_DELETE_FILE, data), CARD_STATUS_PC_WRITE_FAILED);
  rig.Stop();
  EXPECT_TRUE(ReadFileBytes(rig.CardPath()) == image) << "the image is left as it was";
}

// Only a file is taken as the card's journal. Anything else at its name (a FIFO, which
// blocks whoever opens it, a folder, a link to a file elsewhere), there when the card
// is opened or put there later, is said so at once: the card reads, every change of it
// fails, and the card and that thing stay as they are.
TEST_F(CardPortTest, OnlyAFileIsTakenAsTheCardsJournal) {
  const std::string journal = rig.CardPath() + ".journal";
  const fs::path elsewhere = rig.dir / "notes";
  const struct {
    const char* what;
    std::function<void()> make;
    bool afterOpen;  // put there once the device has the card open
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }, false},
      {"a FIFO put there after the card was opened", [&] { ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0); }, true},
      {"a folder", [&] { fs::create_directory(journal); }, false},
      {"a link to a file elsewhere",
       [&] {
         std::ofstream{elsewhere};
         fs::create_symlink(elsewhere, journal);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rig.Stop();
    fs::remove_all(journal);
    CardImageBuilder(rig.CardPath()).AddSave("BESLES-1");
    fs::remove_all(journal);
    if (!c.afterOpen) c.make();
    const std::vector<BYTE> card = ReadFileBytes(rig.CardPath());
    rig.Start();
    EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
    if (c.afterOpen) c.make();
    const fs::file_type type = fs::symlink_status(journal).type();
    EXPECT_EQ(Names(List("")), std::vector<std::string>{"BESLES-1"});
    EXPECT_NE(CreateDir("NEW"), 0u);
    EXPECT_NE(TakeVirtualDeviceNotice().find(journal + " is not a file"), std::string::npos);
    EXPECT_NE(Format(FormatPayload()), 0u);
    EXPECT_NE(TakeVirtualDeviceNotice().find(journal + " is not a file"), std::string::npos);
    rig.Stop();
    EXPECT_EQ(ReadFileBytes(rig.CardPath()), card);
    EXPECT_EQ(fs::symlink_status(journal).type(), type);
    EXPECT_FALSE(fs::exists(elsewhere) && fs::file_size(elsewhere) > 0);
  }
}

}  // namespace
