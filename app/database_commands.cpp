// Form commands of the save database: check-in, archives, deletion and the
// database page's sort order.
#include <cctype>
#include <cstring>
#include <vector>

#include "app/form_protocol.h"
#include "app/lumio_view.h"
#include "pages/pages.h"

namespace {
const char* const kCaption = "Corvane";
const char* const kCheckInPage = "check_in/check_in.htm";
const char* const kManagePage = "manage/manage.htm";
const char* const kArchiveFilter = "Lumio Files (*.lmx)|*.lmx|";

// Both reading a selection and cancelling a delete call this, so no record stays marked from an
// earlier command.
void ClearMarks() {
  for (int i = 0; i < g_dbCount; ++i) g_dbIndex[i].mark = 0;
}

// The checked "MCDAT" records of the database page, with every selection mark
// cleared; false, after its message, when there are no records, a value names
// no record, or nothing is checked.
bool ReadRecordSelections(CLumioView* view, const char* post, const char* noRecordsMessage,
                          std::vector<int>* positions) {
  if (g_dbCount == 0) {
    view->MessageBox(noRecordsMessage, kCaption, MB_OK);
    return false;
  }
  // Record positions start at 0, unlike the 1-based game numbers of the cheat pages.
  if (!CollectSelections(post, "MCDAT", positions) || !SelectionsInRange(*positions, 0, g_dbCount - 1)) {
    view->MessageBox(kInvalidSelectionMessage, kCaption, MB_OK);
    return false;
  }
  // Marks are cleared before the empty check, so even a post that selects nothing leaves no stale
  // mark behind.
  ClearMarks();
  if (positions->empty()) {
    view->MessageBox("There is nothing selected", kCaption, MB_OK);
    return false;
  }
  return true;
}

// The queue moves on; at its end the work copy becomes the database.
void NextCheckInPage(CLumioView* view) {
  // Each call moves past the save whose page was just answered, whether it was recorded or
  // skipped.
  ++g_checkInPos;
  if (g_checkInPos < g_checkInCount) {
    view->NavigateToPage(kCheckInPage);
    return;
  }
  // Pinning the position at the count makes CheckInOpen false. A later done or cancel from an old
  // page then only shows the manage page and commits nothing again.
  g_checkInPos = g_checkInCount;
  view->CopyWorkFileToDatabase();
  view->NavigateToPage(kManagePage);
}

bool CheckInOpen() { return g_checkInPos < g_checkInCount; }

// The pages post UTF-8 and a record's name fields are 16 bytes: a character cut
// by the field's end is dropped whole.
void DropCutCharacter(char* text) {
  size_t length = std::strlen(text);
  size_t lead = length;
  while (lead > 0 && length - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  // Nothing is cut when the text is empty or holds only continuation bytes.
  if (lead == 0) return;
  const auto first = static_cast<unsigned char>(text[--lead]);
  // An ASCII last byte gives size 1 and one byte present, so it is kept.
  const size_t size = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  if (length - lead < size) text[lead] = '\0';
}
}  // namespace

BOOL CLumioView::CmdCheckIn(const char* post) {
  std::vector<int> saves;
  // Save numbers are 0-based positions in g_cardItems. More saves than the queue holds are refused
  // rather than cut short.
  if (!CollectSelections(post, "MEMC", &saves) || !SelectionsInRange(saves, 0, g_cardItemCount - 1) ||
      saves.size() > static_cast<size_t>(CHECKIN_QUEUE_SIZE)) {
    MessageBox(kInvalidSelectionMessage, kCaption, MB_OK);
    return FALSE;
  }
  // Any earlier queue is dropped here, even when this post selects nothing.
  g_checkInCount = 0;
  g_checkInPos = 0;
  if (saves.empty()) {
    MessageBox("There is nothing selected", kCaption, MB_OK);
    return FALSE;
  }
  // Without a whole work copy the end of the check-in could lose the database.
  if (CopyDatabaseToWorkFile() < 0) return FALSE;
  // The saves are queued in post order, and each one gets its own check-in page.
  for (int save : saves) g_checkInQueue[g_checkInCount++] = save;
  NavigateToPage(kCheckInPage);
  return FALSE;
}

BOOL CLumioView::CmdCheckInDone(const char* post) {
  // Armed only once the check-in page has loaded, and disarmed after a form is accepted, so a
  // repeated post of the same form is ignored.
  if (!g_bCheckInArmed) return FALSE;
  // 16 characters and a NUL, the size DecodeFormText fills.
  char name[17];
  char desc[17];
  const char* end = nullptr;
  int save = -1;
  // Each field is searched from where the one before it ended, so GAMEDESC must follow GAMENAME
  // and GAMENUM must follow both.
  if (!DecodeFormText(post, "GAMENAME", name, &end) || !DecodeFormText(post, "GAMEDESC", desc, &end, end) ||
      !std::strstr(end, "GAMENUM")) {
    MessageBox(kIncompleteFormMessage, kCaption, MB_OK);
    return FALSE;
  }
  // ReadFormNumber accepts digits only, so save cannot be negative, and only the upper bound needs
  // checking.
  if (!ReadFormFieldNumber(post, "GAMENUM", &save, nullptr, end) || save >= g_cardItemCount) {
    MessageBox(kInvalidSelectionMessage, kCaption, MB_OK);
    return FALSE;
  }
  DropCutCharacter(name);
  DropCutCharacter(desc);
  g_bCheckInArmed = 0;
  // A form left from a check-in that has ended must not commit a stale work copy.
  if (!CheckInOpen()) {
    NavigateToPage(kManagePage);
    return FALSE;
  }
  // An empty name takes the save's title, cut to 16 bytes, in lower case with a capital first
  // letter. For example, "MYGAME" becomes "Mygame".
  if (name[0] == '\0') {
    std::strncpy(name, g_cardItems[save]->title, 16);
    name[16] = '\0';
    _strlwr(name);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  }
  AppendSaveRecord(save, name, desc);
  NextCheckInPage(this);
  return FALSE;
}

BOOL CLumioView::CmdCheckInCancel(const char*) {
  if (!CheckInOpen()) {
    NavigateToPage(kManagePage);
    return FALSE;
  }
  NextCheckInPage(this);
  return FALSE;
}

BOOL CLumioView::CmdCheckInCancelAll(const char*) {
  if (CheckInOpen()) {
    // Records already appended in this check-in are still committed; only the saves not yet
    // answered are skipped.
    g_checkInPos = g_checkInCount;
    CopyWorkFileToDatabase();
  }
  NavigateToPage(kManagePage);
  return TRUE;
}

BOOL CLumioView::CmdImportArchive(const char*) {
  if (!g_bCardRead) {
    MessageBox("Memory card not read. Please read Memory card.", kCaption, MB_OK);
    return FALSE;
  }
  // The dialog is shown only after a card has been read, and the headers are reloaded before it
  // opens.
  LoadDatabaseHeaders();
  CFileDialog dialog(TRUE, "Lumio FIles", "*.lmx", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kArchiveFilter);
  if (dialog.DoModal() != IDOK) return FALSE;
  BOOL duplicates = FALSE;
  ImportSaveArchive(dialog.GetPathName(), &duplicates);
  if (duplicates)
    MessageBox("Some files were not added because they \nwere identical to ones already in the database.", kCaption,
               MB_OK);
  NavigateToPage(kManagePage);
  return FALSE;
}

BOOL CLumioView::CmdSaveArchive(const char* post) {
  std::vector<int> positions;
  if (!ReadRecordSelections(this, post, "There is nothing to save", &positions)) return FALSE;
  // The marks stay set after the archive is written, until the next selection read clears them.
  for (int n : positions) g_dbIndex[n].mark = 1;
  CFileDialog dialog(FALSE, "Lumio FIles", "*.lmx", OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, kArchiveFilter);
  if (dialog.DoModal() != IDOK) return FALSE;
  if (WriteSaveArchive(dialog.GetPathName())) MessageBox("File(s) have been saved", kCaption, MB_OK);
  return TRUE;
}

BOOL CLumioView::CmdDeleteRecords(const char* post) {
  std::vector<int> positions;
  if (!ReadRecordSelections(this, post, "There is nothing selected", &positions)) return FALSE;
  if (MessageBox("ARE YOU SURE YOU WANT TO DELETE THE SELECTED ITEM(S)?", kCaption, MB_YESNO) == IDNO) {
    ClearMarks();
    return FALSE;
  }
  DeleteDatabaseRecords(positions.data(), static_cast<int>(positions.size()));
  NavigateToPage(kManagePage);
  return TRUE;
}

BOOL CLumioView::CmdSortDatabase(const char* post) {
  static const char* const kKeys[] = {"SORTALPHA", "SORTDESC", "SORTSIZE", "SORTTYPE", "SORTDATE"};
  // The first key found, in kKeys order, wins. A post holding no key leaves the sort type
  // unchanged.
  for (int type = 0; post && type < 5; ++type)
    if (std::strstr(post, kKeys[type])) {
      g_dbSortType = type;
      break;
    }
  // The manage page's positions change with the order, so forms built before the sort must be
  // refused.
  ListChanged();
  NavigateToPage(kManagePage);
  return TRUE;
}
