/*
 * Runs the built cardtool program as a shell command in a fresh temporary folder, with the time
 * zone set to New York, and checks its exit code and what it prints. Images it writes are read
 * back either in-process through McOpenImage and McLookup or through CardImageBuilder. The tests
 * cover making, adding to, listing, extracting and checking an image, how local times are stored,
 * and that failed commands leave every file as it was.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "card_image_builder.h"
#include "emulator/emulator.h"
#include "time_zone.h"
#include "view_fixture.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary folder, so names such as card.ps2 never collide between tests.
class CardToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called on both SetUp and TearDown, because tests open images in-process with McOpenImage and
    // the next test must start from the same state.
    ResetAllModuleState();
    tool_ = BinaryDir() / "cardtool";
    ASSERT_TRUE(fs::exists(tool_)) << "the build gives no " << tool_;
    dir_ = MakeTempDir("cardtool");
  }
  void TearDown() override {
    ResetAllModuleState();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Runs the tool in New York's time zone; returns its exit code and keeps what
  // it wrote on standard output (and on its error output, with errors).
  int Run(const std::string& args, bool errors = false) {
    // The command first changes into dir_, so relative names resolve there; paths are
    // single-quoted so spaces survive the shell, and standard error is either merged into the
    // captured output or discarded.
    std::string cmd = "cd '" + dir_.string() + "' && TZ=" + kNewYork + " '" + tool_.string() + "' " + args +
                      (errors ? " 2>&1" : " 2>/dev/null");
    FILE* p = popen(cmd.c_str(), "r");
    output_.clear();
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) output_.append(buf, n);
    // pclose gives a wait status, and WEXITSTATUS takes the tool's exit code from it.
    return WEXITSTATUS(pclose(p));
  }
  void Write(const std::string& name, const std::string& bytes) { std::ofstream(dir_ / name, std::ios::binary) << bytes; }
  std::string Read(const std::string& name) { return ReadFileText(dir_ / name); }

  fs::path tool_, dir_;
  std::string output_;
};

TEST_F(CardToolTest, MakesListsAndExtracts) {
  ASSERT_EQ(Run("format card.ps2"), 0);
  // The image is a whole number of 528-byte pages; the check test below finds page 3000 at byte
  // 3000 * 528.
  EXPECT_EQ(fs::file_size(dir_ / "card.ps2"), 8192u * 2 * 528);
  Write("data.bin", std::string(3000, 'x'));
  Write("icon.sys", "icon");
  // Only icon.sys is hidden, and both files and the save share the one given time.
  ASSERT_EQ(Run("add card.ps2 BESLES-50000 data.bin icon.sys --hidden icon.sys --time '2003-12-31 23:59:58'"), 0);
  ASSERT_EQ(Run("add-save card.ps2 BADATA-SYSTEM --hidden BADATA-SYSTEM"), 0);
  // add-file stores data.bin's bytes under the name "renamed" in the existing save.
  ASSERT_EQ(Run("add-file card.ps2 BADATA-SYSTEM renamed data.bin"), 0);

  ASSERT_EQ(McOpenImage((dir_ / "card.ps2").c_str()), 0);
  CardDirEntry save, data, icon, system;
  ASSERT_EQ(McLookup("BESLES-50000", nullptr, &save), 0);
  ASSERT_EQ(McLookup("BESLES-50000", "data.bin", &data), 0);
  ASSERT_EQ(McLookup("BESLES-50000", "icon.sys", &icon), 0);
  ASSERT_EQ(McLookup("BADATA-SYSTEM", nullptr, &system), 0);
  McCloseImage();
  // The time is New York's; the card keeps Japan time, 14 hours ahead.
  EXPECT_EQ(save.created.year, 2004);
  // Traced: 2003-12-31 23:59:58 in New York plus 14 hours is 2004-01-01 13:59:58, which gives year
  // 2004, month 1, day 1, hour 13 and second 58.
  EXPECT_EQ(save.created.month, 1);
  EXPECT_EQ(save.created.day, 1);
  EXPECT_EQ(save.created.second, 58);
  EXPECT_EQ(data.created.hour, 13);
  EXPECT_EQ(data.mode, 0x1784u);
  // The hidden flag is ORed onto the plain file mode; the other bits stay as for a visible file.
  EXPECT_EQ(icon.mode, 0x1784u | CARD_MODE_HIDDEN);
  EXPECT_EQ(system.mode, 0x2784u | CARD_MODE_HIDDEN);
  EXPECT_EQ(CardImageBuilder((dir_ / "card.ps2").string(), false).List("BADATA-SYSTEM"),
            std::vector<std::string>{"renamed"});

  ASSERT_EQ(Run("list card.ps2"), 0);
  EXPECT_NE(output_.find("BESLES-50000"), std::string::npos) << output_;
  EXPECT_NE(output_.find("created 2003-12-31 23:59:58"), std::string::npos) << output_;
  EXPECT_NE(output_.find("icon.sys"), std::string::npos) << output_;
  // The listing must carry no file-system trace lines, only the card's contents.
  EXPECT_EQ(output_.find("Find First"), std::string::npos) << "no file-system traces in the listing";

  ASSERT_EQ(Run("extract card.ps2 BESLES-50000/data.bin out.bin"), 0);
  EXPECT_EQ(Read("out.bin"), std::string(3000, 'x'));
}

// Times given and listed are the PC's local time; the card holds them in
// Japan time, as other tools write them: a zero, second, minute, hour, day,
// month, year little-endian.
TEST_F(CardToolTest, TimesAreThePcsLocalTimeAndTheCardKeepsJapanTime) {
  ASSERT_EQ(Run("format card.ps2"), 0);
  Write("data.bin", "abc");
  ASSERT_EQ(Run("add card.ps2 EVENING data.bin --time '2026-12-12 19:50:13'"), 0);
  ASSERT_EQ(Run("add card.ps2 SUMMER data.bin --time '2026-06-30 23:00:00'"), 0);
  // before and after bracket the run, so the stamp can be checked without knowing the exact second
  // it was taken.
  const std::time_t before = std::time(nullptr);
  ASSERT_EQ(Run("add card.ps2 NOW data.bin"), 0);
  const std::time_t after = std::time(nullptr);

  auto stampOf = [&](const char* save, const char* file) {
    CardDirEntry e{};
    EXPECT_EQ(McLookup(save, file, &e), 0) << save;
    std::vector<uint8_t> bytes(8);
    // Copies the 8 raw bytes of the stamp, in the byte order the comment above the test gives.
    std::memcpy(bytes.data(), &e.created, 8);
    return bytes;
  };
  ASSERT_EQ(McOpenImage((dir_ / "card.ps2").c_str()), 0);
  // Winter, UTC-5: 19:50:13 on Dec 12 plus 14 hours is 09:50:13 on Dec 13; the year 2026 is
  // 0x07EA, stored low byte first.
  const std::vector<uint8_t> evening = {0, 13, 50, 9, 13, 12, 0xEA, 0x07};
  // Summer time, UTC-4, is only 13 hours behind: 23:00 on Jun 30 becomes 12:00 on Jul 1.
  const std::vector<uint8_t> summer = {0, 0, 0, 12, 1, 7, 0xEA, 0x07};
  EXPECT_EQ(stampOf("EVENING", nullptr), evening);
  EXPECT_EQ(stampOf("EVENING", "data.bin"), evening);
  EXPECT_EQ(stampOf("SUMMER", "data.bin"), summer);
  // Without a time: now, in Japan time.
  const std::vector<uint8_t> now = stampOf("NOW", nullptr);
  McCloseImage();
  std::tm japan{};
  // The year comes from bytes 6 and 7, low byte first.
  japan.tm_year = (now[6] | now[7] << 8) - 1900;
  japan.tm_mon = now[5] - 1;
  japan.tm_mday = now[4];
  japan.tm_hour = now[3];
  japan.tm_min = now[2];
  japan.tm_sec = now[1];
  // timegm reads the fields as UTC; Japan is UTC+9, so subtracting 9 hours gives the real instant.
  const std::time_t stamped = timegm(&japan) - 9 * 3600;
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);

  ASSERT_EQ(Run("list card.ps2"), 0);
  EXPECT_NE(output_.find("created 2026-12-12 19:50:13"), std::string::npos) << output_;
  EXPECT_NE(output_.find("created 2026-06-30 23:00:00"), std::string::npos) << output_;

  // No such local time: a day past the month's end, a leap day outside a leap year, an
  // hour the clocks skip, numbers no calendar has.
  const std::string image = Read("card.ps2");
  // 1900 is not a leap year (divisible by 100 but not 400); 02:30 on that March day falls in the
  // hour the clocks skip; fields at the limits of int must be refused, not wrapped into a real
  // date.
  for (const char* time : {"2026-02-29 12:00:00", "2001-02-29 12:00:00", "1900-02-29 12:00:00", "2026-03-08 02:30:00",
                           "-2147483648-01-01 00:00:00", "-2147481749-01-01 00:00:00", "2147483647-12-31 23:59:59",
                           "2004--2147483648-01 00:00:00", "2004-2147483647-01 00:00:00", "2004-00-10 00:00:00",
                           "2004-01--2147483648 00:00:00", "2004-01-01 -2147483648:00:00",
                           "2004-01-01 00:00:2147483647"}) {
    // Errors are merged into the captured output so the message can be found.
    EXPECT_EQ(Run(std::string("add card.ps2 NOSUCH data.bin --time '") + time + "'", true), 1) << time;
    EXPECT_NE(output_.find(std::string("no such local time \"") + time + "\""), std::string::npos) << output_;
  }
  // After every refused add, the image is byte-for-byte what it was before.
  EXPECT_EQ(Read("card.ps2"), image);
  // The leap day of a leap year, also of one divisible by 400.
  ASSERT_EQ(Run("add card.ps2 LEAP data.bin --time '2000-02-29 12:00:00'"), 0);
  ASSERT_EQ(Run("list card.ps2"), 0);
  EXPECT_NE(output_.find("created 2000-02-29 12:00:00"), std::string::npos) << output_;
}

TEST_F(CardToolTest, BadInputFailsAndLeavesTheImageAlone) {
  ASSERT_EQ(Run("format card.ps2"), 0);
  Write("data.bin", "abc");
  ASSERT_EQ(Run("add card.ps2 SAVE data.bin"), 0);
  std::string before = Read("card.ps2");
  Write("text.txt", "not a card");
  // Each line must fail with a nonzero exit code; none may change the card or the text file.
  for (const char* args : {"add card.ps2 SAVE data.bin",           // already there
                           "add card.ps2 SAVE missing.bin",        // no such file
                           "add card.ps2 '' data.bin",             // no name
                           "add card.ps2 ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456 data.bin",
                           "add card.ps2 SAVE data.bin --time 2004-02-30",
                           "add-save card.ps2 SAVE",
                           "add-file card.ps2 NOSAVE f data.bin",
                           "add text.txt SAVE data.bin",
                           "extract card.ps2 SAVE/none out.bin",
                           "extract card.ps2 nofolder out.bin",
                           "list missing.ps2",
                           "frob card.ps2",
                           ""})
    EXPECT_NE(Run(args), 0) << args;
  EXPECT_EQ(Read("card.ps2"), before);
  EXPECT_EQ(Read("text.txt"), "not a card");
  // No failed extract may leave even an empty output file behind.
  EXPECT_FALSE(fs::exists(dir_ / "out.bin"));
}

TEST_F(CardToolTest, CheckExitsWithOneOnAnyFinding) {
  ASSERT_EQ(Run("format card.ps2"), 0);
  Write("data.bin", std::string(2000, 'd'));
  Write("empty", "");
  ASSERT_EQ(Run("add card.ps2 SAVE data.bin empty"), 0);
  ASSERT_EQ(Run("check card.ps2"), 0) << output_;
  EXPECT_NE(output_.find("no problems found"), std::string::npos) << output_;

  std::string image = Read("card.ps2");
  // Flips one bit inside page 3000, which check reports as a bad ECC for that page.
  image[3000 * 528 + 5] ^= 1;
  Write("card.ps2", image);
  EXPECT_EQ(Run("check card.ps2"), 1);
  EXPECT_NE(output_.find("page 3000: bad ECC"), std::string::npos) << output_;
  // A file that is not a card image also counts as a finding.
  EXPECT_EQ(Run("check text.txt"), 1);
}

// A card whose journal is refused, with names for refused journals taken beside it:
// a reading command reads nothing and names the one a command that writes would keep
// the journal under, or says plainly that none is free.
TEST_F(CardToolTest, AReadThatMeetsARefusedJournalNamesAFreeNameForIt) {
  ASSERT_EQ(Run("format card.ps2"), 0);
  const std::string journal = "card.ps2.journal";
  // refused(1) is card.ps2.journal.refused; a larger n appends it, so refused(2) is
  // card.ps2.journal.refused.2.
  auto refused = [&](int n) {
    std::string name = journal + ".refused";
    if (n > 1) name.append(".").append(std::to_string(n));
    return name;
  };
  const struct {
    int taken;
    std::string hint;
  } cases[] = {{0, "sets the journal aside (as " + refused(1) + ")"},
               {1, "sets the journal aside (as " + refused(2) + ")"},
               {99, "sets the journal aside (as " + refused(100) + ")"},
               {100, "move " + journal + " away yourself: every name from " + refused(1) + " to " + journal +
                         ".refused.100 is taken"}};
  // With taken names refused(1) to refused(n) in place, the hint names refused(n+1); with all 100
  // taken, it says that no name is free.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    Write("card.ps2.journal", "not a journal of this card");
    for (int n = 1; n <= c.taken; ++n) Write(refused(n), "mine");
    // A read-only command meeting the refused journal exits with 1 and prints its hint on standard
    // error.
    EXPECT_EQ(Run("list card.ps2", true), 1);
    EXPECT_NE(output_.find(c.hint), std::string::npos) << output_;
    EXPECT_NE(output_.find("Nothing was read"), std::string::npos) << output_;
    // The reading command moves nothing: the journal and every taken name keep their bytes.
    EXPECT_EQ(Read(journal), "not a journal of this card");
    for (int n = 1; n <= c.taken; ++n) EXPECT_EQ(Read(refused(n)), "mine");
  }
}

}  // namespace
