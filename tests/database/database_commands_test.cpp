// The form commands of the save database: check-in, archives, deletion, sort.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/form_protocol.h"
#include "pages/pages.h"
#include "save_file_builder.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {

// Fixture for the form commands, built on PipedViewFixture, which supplies the view, the recording
// host, the scripted device pipe and the temporary folder. Its helpers give the database paths and
// page addresses the view uses, clear recorded messages between checks, and queue the device
// replies that storing a save consumes.
class DatabaseCommandsTest : public PipedViewFixture {
 protected:

  std::string Db() const { return Path("datacv/cheats.db"); }
  // The check-in's work copy: a check-in copies the database here, appends to it, and commits it
  // back only when the check-in ends.
  std::string Work() const { return Path("datacv/cheats2.db"); }
  // Builds the address in the same form the view navigates to, so it can be compared with the
  // host's recorded navigations.
  std::string Page(const char* page) const { return "file:///" + dir.string() + "/webcv/" + page; }
  // Gives an empty string when nothing was navigated, so a comparison fails cleanly instead of
  // calling back() on an empty vector.
  std::string LastNavigation() const { return host.navigations.empty() ? "" : host.navigations.back(); }

  // Returns the message texts shown so far and clears them, so each later check sees only what the
  // next command showed.
  std::vector<std::string> TakeMessages() {
    auto texts = host.MessageTexts();
    host.messages.clear();
    return texts;
  }

  // Card saves without icon.sys, so that storing one reads just its files.
  void AddSaves(int n) {
    // Each save gets the folder SAVEi, the title "MY SAVE DATA i" and one 10-byte DATA file filled
    // with 1. QueueDataRead replays exactly those bytes.
    for (int i = 0; i < n; ++i)
      AddCardSave(view.get(), {"SAVE" + std::to_string(i), "MY SAVE DATA " + std::to_string(i), {{"DATA", Fill(10, 1)}}});
  }
  // The device's answers to storing save n (its card confirmed, then its file read).
  void QueueDataRead(int save = 0) {
    // The replies must be queued in the order the view reads them: first the confirmation that
    // save n is still on the card, then verdict 0 and the file's data.
    QueueSaveOnCard(pipe.get(), g_cardItems[save]);
    pipe->QueueVerdict(0);
    pipe->QueueReply(Fill(10, 1));
  }
  // Queues the first n saves and stores the first of them.
  void CheckInFirstOf(int n) {
    // With n = 2 the post becomes "list=MEMC000&list=MEMC001&checkin.x=1". The fixed "00" pad
    // gives three digits only while n is at most 10.
    AddSaves(n);
    std::string post;
    for (int i = 0; i < n; ++i) post += "list=MEMC00" + std::to_string(i) + "&";
    view->CmdCheckIn((post + "checkin.x=1").c_str());
    // Stands in for the check-in page having loaded. Without it CmdCheckInDone ignores the post,
    // as DoneStoresEachSaveAndCommitsAtTheEnd shows.
    g_bCheckInArmed = 1;
    // The first queued save is save 0, so its replies are queued for index 0.
    QueueDataRead();
    // GAMENUM=000 names the save at the queue's current position. After this call one save is
    // stored in the work copy, and with n above 1 the database is not yet written.
    view->CmdCheckInDone("GAMENAME=A&GAMEDESC=&GAMENUM=000&end=1&done.x=1");
  }
  // Writes a database of n records named Ri in folders Fi. Record i holds one file D of i + 1
  // bytes filled with i, so every record has a different length. The headers are then loaded into
  // the index the commands use.
  void LoadDb(int n) {
    std::vector<RecordPlan> records;
    for (int i = 0; i < n; ++i) {
      RecordPlan r;
      r.folder = "F" + std::to_string(i);
      r.name = "R" + std::to_string(i);
      r.files = {{"D", Fill(static_cast<size_t>(i + 1), static_cast<uint8_t>(i))}};
      records.push_back(r);
    }
    WriteBytes(Db(), BuildSaveFile(records));
    view->LoadDatabaseHeaders();
  }

};

// 131 saves make index 130 valid, which shows that three-digit selections are parsed.
TEST_F(DatabaseCommandsTest, CheckInQueuesWholeSaveIndexes) {
  AddSaves(131);
  LoadDb(2);
  // The queue keeps the order of the post (130, then 2) rather than sorting it.
  EXPECT_FALSE(view->CmdCheckIn("list=MEMC130&list=MEMC002&checkin.x=4&checkin.y=5"));
  EXPECT_EQ(g_checkInCount, 2);
  EXPECT_EQ(g_checkInPos, 0);
  EXPECT_EQ(g_checkInQueue[0], 130);
  EXPECT_EQ(g_checkInQueue[1], 2);
  EXPECT_EQ(LastNavigation(), Page("check_in/check_in.htm"));
  // Starting a check-in copies the two-record database byte for byte into the work copy.
  EXPECT_EQ(ReadBytes(Work()), ReadBytes(Db()));
  EXPECT_TRUE(host.messages.empty());
}

// The queue is preset to one entry so the test can tell a refused selection, which leaves it
// alone, from an empty one, which clears it.
TEST_F(DatabaseCommandsTest, CheckInRefusesBadSelectionsAndADamagedDatabase) {
  AddSaves(3);
  g_checkInQueue[0] = 1;
  g_checkInCount = 1;
  // MEMC003 is past the three saves (0 to 2); x01 and -01 are not digits.
  for (const char* post : {"list=MEMC003&checkin.x=1", "list=MEMCx01&checkin.x=1", "list=MEMC-01&checkin.x=1"}) {
    EXPECT_FALSE(view->CmdCheckIn(post)) << post;
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{kInvalidSelectionMessage}) << post;
    EXPECT_EQ(g_checkInCount, 1) << post;
  }
  EXPECT_FALSE(view->CmdCheckIn("checkin.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"There is nothing selected"});
  EXPECT_EQ(g_checkInCount, 0);

  // A count of 5 with no records behind it: the check-in is refused with one message, clears the
  // queue, navigates nowhere and makes no work copy.
  WriteBytes(Db(), Bytes{5, 0, 0, 0});
  EXPECT_FALSE(view->CmdCheckIn("list=MEMC000&checkin.x=1"));
  EXPECT_EQ(TakeMessages().size(), 1u);
  EXPECT_EQ(g_checkInCount, 0);
  EXPECT_TRUE(host.navigations.empty());
  EXPECT_FALSE(fs::exists(Work()));
}

// Check-in of two saves queued as 1 then 0. Each Done stores one save in the work copy, and only
// the last one commits the work copy to the database.
TEST_F(DatabaseCommandsTest, DoneStoresEachSaveAndCommitsAtTheEnd) {
  AddSaves(2);
  LoadDb(1);
  view->CmdCheckIn("list=MEMC001&list=MEMC000&checkin.x=1");
  const Bytes before = ReadBytes(Db());

  // The check-in page has not loaded yet, so the post is dropped and the position stays at 0.
  EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=&GAMEDESC=x&GAMENUM=001&end=1&done.x=1"));  // not armed yet
  EXPECT_EQ(g_checkInPos, 0);

  g_bCheckInArmed = 1;
  // Save 1 is first in the queue, so its device replies are queued.
  QueueDataRead(1);
  // The description is form-decoded: '+' becomes a space and %2D becomes '-', which gives "Lvl
  // 2-3". The empty GAMENAME makes the record take its name from the save's title.
  EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=&GAMEDESC=Lvl+2%2D3&GAMENUM=001&end=1&done.x=1"));
  // Storing one save disarms the form until the next page load.
  EXPECT_EQ(g_bCheckInArmed, 0);
  EXPECT_EQ(g_checkInPos, 1);
  EXPECT_EQ(LastNavigation(), Page("check_in/check_in.htm"));
  // After the first of two saves the database is untouched; only the work copy has grown.
  EXPECT_EQ(ReadBytes(Db()), before);
  // Posted again without re-arming, for example before the next page loaded: ignored, and no
  // second save is stored.
  EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=Again&GAMEDESC=&GAMENUM=000&end=1&done.x=1"));  // before the page loaded
  EXPECT_EQ(g_checkInPos, 1);

  g_bCheckInArmed = 1;
  QueueDataRead();
  // The last save: the work copy is committed and the browser goes back to the database page.
  EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=Typed+name&GAMEDESC=&GAMENUM=000&end=1&done.x=1"));
  EXPECT_EQ(LastNavigation(), Page("manage/manage.htm"));
  auto parsed = ParseSaveFile(ReadBytes(Db()));
  // One record from LoadDb, then saves 1 and 0 in queue order.
  ASSERT_EQ(parsed.size(), 3u);
  // The title "MY SAVE DATA 1" gives the name "My save data 1" because GAMENAME was empty.
  EXPECT_STREQ(parsed[1].header.name, "My save data 1");
  EXPECT_STREQ(parsed[1].header.desc, "Lvl 2-3");
  EXPECT_STREQ(parsed[2].header.name, "Typed name");
  EXPECT_STREQ(parsed[2].header.desc, "");
  EXPECT_EQ(FolderOf(parsed[2]), "SAVE0");
  EXPECT_TRUE(host.messages.empty());
}

// Every refused form leaves the check-in armed and at position 0, so the user can post it again.
TEST_F(DatabaseCommandsTest, DoneRefusesAnIncompleteOrInvalidFormAndStaysArmed) {
  AddSaves(2);
  view->CmdCheckIn("list=MEMC000&checkin.x=1");
  struct Case {
    const char* post;
    const char* message;
  };
  // Missing GAMENAME, GAMEDESC, GAMENUM or end counts as incomplete. A GAMENUM that is not a
  // number, or that is past the two saves, is an invalid selection.
  const Case cases[] = {
      {"GAMENAME=a&GAMENUM=000&end=1&done.x=1", kIncompleteFormMessage},
      {"GAMEDESC=b&GAMENUM=000&end=1&done.x=1", kIncompleteFormMessage},
      {"GAMENAME=a&GAMEDESC=b&end=1&done.x=1", kIncompleteFormMessage},
      {"done.x=1&GAMENAME=a&GAMEDESC=b", kIncompleteFormMessage},
      {"GAMENAME=a&GAMEDESC=b&GAMENUM=xyz&done.x=1", kInvalidSelectionMessage},
      {"GAMENAME=a&GAMEDESC=b&GAMENUM=002&done.x=1", kInvalidSelectionMessage},
  };
  for (const Case& c : cases) {
    // Re-armed for each case, so a case can only fail through its form, never because the check-in
    // is disarmed.
    g_bCheckInArmed = 1;
    EXPECT_FALSE(view->CmdCheckInDone(c.post)) << c.post;
    EXPECT_EQ(TakeMessages(), std::vector<std::string>{c.message}) << c.post;
    EXPECT_EQ(g_bCheckInArmed, 1) << c.post;
    EXPECT_EQ(g_checkInPos, 0) << c.post;
  }
  // No form reached the device and no database was created.
  EXPECT_TRUE(pipe->writes.empty());
  EXPECT_FALSE(fs::exists(Db()));
}

// After CheckInFirstOf(3) the position is 1. Each cancel skips one save. The cancel that reaches
// the end commits the work copy, which holds only save 0.
TEST_F(DatabaseCommandsTest, CancelSkipsAndTheLastCancelCommits) {
  CheckInFirstOf(3);
  EXPECT_FALSE(view->CmdCheckInCancel("cancel.x=1"));
  EXPECT_EQ(g_checkInPos, 2);
  EXPECT_EQ(LastNavigation(), Page("check_in/check_in.htm"));
  // Skipping a save that is not the last writes nothing to the database.
  EXPECT_FALSE(fs::exists(Db()));
  EXPECT_FALSE(view->CmdCheckInCancel("cancel.x=1"));
  EXPECT_EQ(g_checkInPos, 3);
  EXPECT_EQ(LastNavigation(), Page("manage/manage.htm"));
  EXPECT_EQ(ParseSaveFile(ReadBytes(Db())).size(), 1u);
}

// The program is killed during a check-in of two saves, before the database was
// first written: the next check-in stores only its own save.
TEST_F(DatabaseCommandsTest, ACheckInKilledHalfwayDoesNotComeBack) {
  // Leaves a check-in at position 1 of 2 with save 0 only in the work copy.
  CheckInFirstOf(2);
  ASSERT_FALSE(fs::exists(Db()));
  ResetAppState();  // a new run of the program
  // The new run's check-in copies the database afresh (there is none), so the killed run's work
  // copy is not carried into it.
  view->CmdCheckIn("list=MEMC001&checkin.x=1");
  g_bCheckInArmed = 1;
  QueueDataRead(1);
  view->CmdCheckInDone("GAMENAME=B&GAMEDESC=&GAMENUM=001&end=1&done.x=1");
  auto parsed = ParseSaveFile(ReadBytes(Db()));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(FolderOf(parsed[0]), "SAVE1");
}

// Cancel-all returns TRUE, moves the position to the end and commits the one save already stored.
TEST_F(DatabaseCommandsTest, CancelAllKeepsWhatWasStored) {
  CheckInFirstOf(2);
  EXPECT_TRUE(view->CmdCheckInCancelAll("cancelAll.x=1"));
  EXPECT_EQ(g_checkInPos, g_checkInCount);
  EXPECT_EQ(LastNavigation(), Page("manage/manage.htm"));
  EXPECT_EQ(ParseSaveFile(ReadBytes(Db())).size(), 1u);
}

// A check-in form posted after its check-in ended must not put the old work
// copy back over a database that has changed since.
TEST_F(DatabaseCommandsTest, FormOfAnEndedCheckInChangesNothing) {
  // The check-in is ended by cancel-all before LoadDb rewrites the database with three records.
  AddSaves(1);
  view->CmdCheckIn("list=MEMC000&checkin.x=1");
  view->CmdCheckInCancelAll("cancelAll.x=1");
  LoadDb(3);
  const Bytes db = ReadBytes(Db());
  // Even armed, a check-in that has ended takes no Done. Cancel only returns FALSE; cancel-all
  // still returns TRUE and goes to the database page. The database keeps the bytes it had.
  g_bCheckInArmed = 1;
  EXPECT_FALSE(view->CmdCheckInDone("GAMENAME=A&GAMEDESC=&GAMENUM=000&end=1&done.x=1"));
  EXPECT_FALSE(view->CmdCheckInCancel("cancel.x=1"));
  EXPECT_TRUE(view->CmdCheckInCancelAll("cancelAll.x=1"));
  EXPECT_EQ(ReadBytes(Db()), db);
  EXPECT_TRUE(pipe->writes.empty());
  EXPECT_EQ(LastNavigation(), Page("manage/manage.htm"));
}

// Import first requires the card to have been read: without that it shows a message and opens no
// dialog.
TEST_F(DatabaseCommandsTest, ImportNeedsTheCardAndTheArchiveDialog) {
  EXPECT_FALSE(view->CmdImportArchive("import.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Memory card not read. Please read Memory card."});
  EXPECT_TRUE(host.fileDialogs.empty());

  g_bCardRead = 1;
  // The host has no chosen file queued, so the dialog counts as cancelled: no navigation and no
  // database created.
  EXPECT_FALSE(view->CmdImportArchive("import.x=1"));  // dialog cancelled
  ASSERT_EQ(host.fileDialogs.size(), 1u);
  const FileDialogRecord& d = host.fileDialogs[0];
  // An open dialog for archive files, with these filter, name, extension and flag values.
  EXPECT_TRUE(d.open);
  EXPECT_EQ(d.filter, "Lumio Files (*.lmx)|*.lmx|");
  EXPECT_EQ(d.fileName, "*.lmx");
  EXPECT_EQ(d.defaultExt, "Lumio FIles");
  EXPECT_EQ(d.flags, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT);
  EXPECT_TRUE(host.navigations.empty());
  EXPECT_FALSE(fs::exists(Db()));

  LoadDb(2);
  const std::string archive = Path("a.lmx");
  // The archive is a byte copy of the database, so every record in it is a duplicate. The import
  // reports this and leaves the database equal to the archive.
  WriteBytes(archive, ReadBytes(Db()));
  host.chosenFiles.push_back(archive);
  EXPECT_FALSE(view->CmdImportArchive("import.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"Some files were not added because they \nwere identical to "
                                                     "ones already in the database."});
  EXPECT_EQ(LastNavigation(), Page("manage/manage.htm"));
  EXPECT_EQ(ReadBytes(Db()), ReadBytes(archive));
}

TEST_F(DatabaseCommandsTest, SaveWritesOnlyThisSelection) {
  // With no database there is nothing to save, whatever the selection.
  EXPECT_FALSE(view->CmdSaveArchive("list=MCDAT000&save.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"There is nothing to save"});

  LoadDb(3);
  // MCDAT003 is past the three records (0 to 2).
  EXPECT_FALSE(view->CmdSaveArchive("list=MCDAT003&save.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{kInvalidSelectionMessage});
  EXPECT_FALSE(view->CmdSaveArchive("save.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"There is nothing selected"});

  // No chosen file queued: the save dialog is cancelled quietly.
  EXPECT_FALSE(view->CmdSaveArchive("list=MCDAT000&list=MCDAT001&save.x=1"));  // dialog cancelled
  EXPECT_TRUE(host.messages.empty());
  const std::string archive = Path("b.lmx");
  host.chosenFiles.push_back(archive);
  // The same record selected twice is written once: the archive holds only R2.
  EXPECT_TRUE(view->CmdSaveArchive("list=MCDAT002&list=MCDAT002&save.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"File(s) have been saved"});
  auto parsed = ParseSaveFile(ReadBytes(archive));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_STREQ(parsed[0].header.name, "R2");
  // The second dialog is the save dialog, so its open flag is false.
  EXPECT_FALSE(host.fileDialogs[1].open);
}

TEST_F(DatabaseCommandsTest, DeleteAsksFirst) {
  // With no database a selection still gives "There is nothing selected".
  EXPECT_FALSE(view->CmdDeleteRecords("list=MCDAT000&DELDATA.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"There is nothing selected"});

  LoadDb(3);
  const Bytes before = ReadBytes(Db());
  EXPECT_FALSE(view->CmdDeleteRecords("DELDATA.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{"There is nothing selected"});
  // Four digits (1000) are refused as an invalid selection.
  EXPECT_FALSE(view->CmdDeleteRecords("list=MCDAT1000&DELDATA.x=1"));
  EXPECT_EQ(TakeMessages(), std::vector<std::string>{kInvalidSelectionMessage});

  // The scripted answer No to the confirmation question: the question is shown, but nothing is
  // deleted and nothing navigated.
  host.answers.push_back(IDNO);
  EXPECT_FALSE(view->CmdDeleteRecords("list=MCDAT000&DELDATA.x=1"));
  ASSERT_EQ(host.messages.size(), 1u);
  EXPECT_EQ(host.messages[0].text, "ARE YOU SURE YOU WANT TO DELETE THE SELECTED ITEM(S)?");
  EXPECT_EQ(host.messages[0].caption, "Corvane");
  EXPECT_EQ(host.messages[0].type, MB_YESNO);
  TakeMessages();
  EXPECT_EQ(ReadBytes(Db()), before);
  EXPECT_TRUE(host.navigations.empty());

  host.answers.push_back(IDYES);
  // Yes deletes records 0 and 2, leaving only R1. The question is the only message.
  EXPECT_TRUE(view->CmdDeleteRecords("list=MCDAT000&list=MCDAT002&DELDATA.x=1"));
  EXPECT_EQ(TakeMessages().size(), 1u);  // the question only
  auto parsed = ParseSaveFile(ReadBytes(Db()));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_STREQ(parsed[0].header.name, "R1");
  EXPECT_EQ(LastNavigation(), Page("manage/manage.htm"));
}

// The cases give the codes SORTALPHA 0, SORTDESC 1, SORTSIZE 2, SORTTYPE 3 and SORTDATE 4. With
// two keys present the lower code wins (SORTTYPE&SORTSIZE gives 2, SORTDATE&SORTALPHA gives 0),
// whatever their order in the post. With no key the type stays as the previous case left it (2).
TEST_F(DatabaseCommandsTest, SortTakesTheFirstKeyOfItsList) {
  struct Case {
    const char* post;
    int type;
  };
  const Case cases[] = {
      {"sortby=SORTDATE&sort2.x=1", 4},         {"sortby=SORTDESC&sort2.x=1", 1},
      {"SORTTYPE&SORTSIZE&sort2.x=1", 2},        {"sort2.x=1", 2},  // no key: the order stays
      {"SORTDATE&SORTALPHA&sort2.x=1", 0},       {"sortby=SORTTYPE&sort2.x=1", 3},
  };
  for (const Case& c : cases) {
    // Every sort post returns TRUE and reloads the database page.
    EXPECT_TRUE(view->CmdSortDatabase(c.post)) << c.post;
    EXPECT_EQ(g_dbSortType, c.type) << c.post;
    EXPECT_EQ(LastNavigation(), Page("manage/manage.htm"));
  }
}

}  // namespace
