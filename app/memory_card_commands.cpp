// The form commands of the card page and the file page: read what is in
// port 0, open a save's files, delete files or saves, format, check out, sort.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/form_protocol.h"
#include "app/lumio_view.h"
#include "pages/pages.h"
#include "platform/device/virtual_device.h"

namespace {
const char* const kCaption = "Corvane";
const char* const kNoOpenSaveMessage =
    "No save is open. Please show the files of a save, then select the files to delete.";
const char* const kUnreadableCardMessage =
    "The memory card in port 0 is not formatted or cannot be read. No saves are shown; formatting it erases it.";
// The delete under way may have reached the card that was in the port when it was
// changed (the card taken out, or one copied over it), so it is told as may be.
const char* const kCardChangedMessage =
    "The memory card in port 0 was taken out or changed while %.64s was deleted, so it may be gone from the memory "
    "card that was in port 0 then. Nothing more was deleted. Please read the memory card again.";
const char* const kCardTakenOutMessage =
    "The memory card was taken out of port 0. Its saves are no longer listed; the Tarrow's own cheat codes are shown.";
constexpr char kFormatPayload[16] = "FORMAT 8MEG";

// The card changed under the delete of g_cardEntry: nothing more is sent.
void TellCardChanged(CLumioView* view) {
  NoteCardChanged();
  char text[400];
  std::snprintf(text, sizeof text, kCardChangedMessage, g_cardEntry.name);
  view->MessageBox(text, kCaption, MB_OK);
}

// One device exchange of a command with its argument bytes: a checksum
// mismatch is shown and the command goes on; a failed transfer ends the process.
// *intact, when asked for, says whether both sums matched, so that the status
// word can be taken at its word.
uint32_t Exchange(CLumioView* view, BYTE command, const void* args, size_t size, bool* intact = nullptr) {
  SendCommand(command);
  for (size_t i = 0; i < size; ++i) SendByte(static_cast<const BYTE*>(args)[i]);
  const bool accepted = view->EndSendReporting() == 0;
  if (g_bCommError) view->OnCommunicationError();
  const uint32_t status = ReceiveLong();
  const bool summed = view->VerifyReceiveReporting() == 0;
  if (intact) *intact = accepted && summed;
  return status;
}

// The "MEMC" selections of the post, each below count. Shows why when they
// cannot be used.
bool ReadCardSelections(CLumioView* view, const char* post, int count, std::vector<int>* selections) {
  if (!CollectSelections(post, "MEMC", selections)) {
    view->MessageBox(kInvalidSelectionMessage, kCaption, MB_OK);
    return false;
  }
  if (selections->empty()) {
    view->MessageBox("There is nothing selected to delete", kCaption, MB_OK);
    return false;
  }
  if (count < 0 || !SelectionsInRange(*selections, 0, count - 1)) {
    view->MessageBox(count < 0 ? kNoOpenSaveMessage : kInvalidSelectionMessage, kCaption, MB_OK);
    return false;
  }
  return true;
}

// False, after a box that says so, when the card in port 0 is not the card last read.
bool TheCardRead(CLumioView* view) {
  if (CardIsTheOneRead(view)) return true;
  view->MessageBox(kNotTheCardReadMessage, kCaption, MB_OK);
  return false;
}

// Copies an item's own directory entry into the one entry buffer that is sent.
void LoadCardEntry(const CardItem* item) { std::memcpy(&g_cardEntry, &item->entry, sizeof g_cardEntry); }
}  // namespace

BOOL CLumioView::CmdReadCard(const char* post) {
  g_bCardRead = 0;
  g_bCodesFoundCard = 0;
  const uint32_t status = Exchange(this, CMD_CARD_STATUS, nullptr, 0);
  const std::string notice = TakeVirtualDeviceNotice();
  if (!notice.empty()) MessageBox(notice.c_str(), kCaption, MB_OK);
  // The saves of a card that is gone or unreadable are never listed as if it were there.
  const bool savesListed = g_cardItemCount > 0;
  if (status == CARD_STATUS_DEVICE_ONLY) {
    g_bDeviceMemMode = 1;
  } else if (status == CARD_STATUS_CARD) {
    g_bDeviceMemMode = 0;
  } else if (status == CARD_STATUS_UNREADABLE) {
    FreeCardDirectory();
    RememberCardRead(CardReadKind::kUnreadable);
    g_bDeviceMemMode = 0;
    // The status line says so before the box is shown, never the last read's text.
    SetStatusText("The memory card cannot be read.");
    MessageBox(kUnreadableCardMessage, kCaption, MB_OK);
    NavigateToPage("index.htm");
    return FALSE;
  } else {
    MessageBox("No Memory card or Tarrow found in Port 0 on your PS2", kCaption, MB_OK);
    AfxEndProcess(0);
  }
  if (g_bDeviceMemMode) {
    FreeCardDirectory();
    RememberCardRead(CardReadKind::kNone);
    if (savesListed) MessageBox(kCardTakenOutMessage, kCaption, MB_OK);
    ReceiveCodeList();
    return FALSE;
  }
  ReadCardDirectory();
  if (g_bCommError) OnCommunicationError();
  SetStatusText("Directory structure read.");
  NavigateToPage("index.htm");
  g_bCardRead = 1;
  return FALSE;
}

BOOL CLumioView::CmdOpenSave(const char* post) {
  int save;
  if (!ReadFormNumber(std::strstr(post, "filezzz") + std::strlen("filezzz"), &save) || save >= g_cardItemCount) {
    MessageBox(kInvalidSelectionMessage, kCaption, MB_OK);
    return FALSE;
  }
  g_openSave = save;
  std::snprintf(g_pathBuf, sizeof g_pathBuf, "%s/%s/file/file.htm", g_curDir, kWebFolder);
  const std::string page = g_pathBuf;
  BuildFilePage(page.c_str());
  NavigateToPage("file/file.htm");
  return TRUE;
}

BOOL CLumioView::CmdDeleteFiles(const char* post) {
  if (MessageBox("Are you sure you want to delete selected files?", kCaption, MB_YESNO) == IDNO) return FALSE;
  const bool open = g_openSave >= 0 && g_openSave < g_cardItemCount;
  CardItem* save = open ? g_cardItems[g_openSave] : nullptr;
  std::vector<int> files;
  if (!ReadCardSelections(this, post, save ? int32_t{save->childCount} : -1, &files)) return FALSE;
  if (!TheCardRead(this)) return FALSE;
  CardItem** children = CardItemChildren(save);
  bool changed = false;
  bool failed = false;
  for (int n : files) {
    LoadCardEntry(children[n]);
    bool intact;
    const uint32_t status = Exchange(this, CMD_DELETE_FILE, &g_cardEntry, sizeof g_cardEntry, &intact);
    if (intact && status == CARD_STATUS_CHANGED) {
      TellCardChanged(this);
      changed = true;
      break;
    }
    // Only an answer that arrived whole says that the file is gone.
    if (!intact || status != 0) {
      MessageBox("Error deleting file", kCaption, MB_OK);
      failed = true;
    } else {
      std::snprintf(g_pathBuf, sizeof g_pathBuf, "File (%.64s) deleted.", g_cardEntry.name);
      SetStatusText(g_pathBuf);
    }
  }
  if (!changed) SetStatusText(failed ? "Error deleting file" : "Last command completed successful.");
  ListChanged();
  g_bDirCurrent = 0;
  NavigateToPage("index.htm");
  return FALSE;
}

BOOL CLumioView::CmdDeleteSaves(const char* post) {
  std::vector<int> saves;
  if (!ReadCardSelections(this, post, g_cardItemCount, &saves)) return FALSE;
  if (!TheCardRead(this)) return FALSE;
  for (int n : saves) {
    LoadCardEntry(g_cardItems[n]);
    const uint32_t status = Exchange(this, CMD_REMOVE_DIR, &g_cardEntry, sizeof g_cardEntry);
    if (status == CARD_STATUS_CHANGED) {
      TellCardChanged(this);
      break;
    }
    if (status != 0) MessageBox("Error deleting save", kCaption, MB_OK);
  }
  FreeCardDirectory();
  g_bDirCurrent = 0;
  NavigateToPage("index.htm");
  return FALSE;
}

BOOL CLumioView::CmdFormat(const char* post) {
  if (MessageBox("ARE YOU SURE YOU WANT TO FORMAT THE MEMORY CARD?", kCaption, MB_YESNO) == IDNO) return FALSE;
  // The card status ends the device's notice of another card, so the card is looked at
  // before it, and again after it: nothing comes between that last look and the format.
  if (!TheCardRead(this)) return FALSE;
  // A card that cannot be read is in the port too, and formatting is what makes it usable.
  const uint32_t card = Exchange(this, CMD_CARD_STATUS, nullptr, 0);
  if (card != CARD_STATUS_CARD && card != CARD_STATUS_UNREADABLE) {
    MessageBox("No Memory card in Port 0 on your PS2", nullptr, MB_OK);
    return FALSE;
  }
  // Nor is a card that the read showed unreadable the one read once it reads, or the reverse.
  if ((card == CARD_STATUS_UNREADABLE) != (LastCardRead() == CardReadKind::kUnreadable)) {
    MessageBox(kNotTheCardReadMessage, kCaption, MB_OK);
    return FALSE;
  }
  if (!TheCardRead(this)) return FALSE;
  SetStatusText("Formating Memory card....");
  SendCommand(CMD_FORMAT);
  for (char c : kFormatPayload) SendByte(static_cast<BYTE>(c));
  if (EndSendReporting() != 0) {
    SetStatusText("Format FAILED");
    return FALSE;
  }
  if (g_bCommError) OnCommunicationError();
  const uint32_t status = ReceiveLong();
  if (g_bCommError) OnCommunicationError();
  // A status whose sum does not match may read 0 for a format that failed.
  const bool summed = VerifyReceiveReporting() == 0;
  // Another card came into the port on the way: the device formatted nothing.
  if (summed && status == CARD_STATUS_CHANGED) {
    NoteCardChanged();
    SetStatusText("The memory card was not formatted.");
    MessageBox(kNotTheCardReadMessage, kCaption, MB_OK);
    return FALSE;
  }
  const char* result = status != 0 || !summed ? "Format FAILED" : "Format COMPLETE";
  MessageBox(result, kCaption, MB_OK);
  SetStatusText(result);
  ListChanged();
  g_bDirCurrent = 0;
  NavigateToPage("index.htm");
  return FALSE;
}

BOOL CLumioView::CmdCheckOut(const char* post) {
  if (RestoreSavesToCard(post)) {
    FreeCardDirectory();
    g_bDirCurrent = 0;
    NavigateToPage("index.htm");
  }
  return FALSE;
}

BOOL CLumioView::CmdSortCards(const char* post) {
  static const char* const kSortKeys[] = {"SORTALPHA", "SORTSIZE", "SORTTYPE", "SORTDATE"};
  for (int type = 0; type < 4; ++type) {
    if (std::strstr(post, kSortKeys[type])) {
      g_cardSortType = type;
      break;
    }
  }
  ListChanged();
  NavigateToPage("index.htm");
  return FALSE;
}
