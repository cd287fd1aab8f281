// The card commands (find first, find next, read file) and the directory read
// that builds the card tree from them.
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/lumio_view.h"

// Entries travel as raw little-endian memory bytes.
static_assert(std::endian::native == std::endian::little);

namespace {
constexpr size_t kIconSysSize = 4096;
const char kOutOfMemory[] = "Not enough memory to read the whole memory card. Some saves or files are not shown.";
const char kDamagedEntry[] =
    "The memory card's directory is damaged: an entry claims more than a card holds. Some saves or files are not "
    "shown.";

// One box of each per directory read is enough.
bool s_outOfMemoryShown = false;
bool s_damageShown = false;

// What the last directory read left out of each save, by the save's entry: its first
// file so left out, or (no name) the listing of its folder.
struct LeftOut {
  CardDirEntry save;
  std::string file;
};
std::vector<LeftOut> s_leftOut;

const LeftOut* FindLeftOut(const CardItem* save) {
  for (const LeftOut& left : s_leftOut)
    if (std::memcmp(&left.save, &save->entry, sizeof left.save) == 0) return &left;
  return nullptr;
}

void NoteLeftOut(const CardItem* save, std::string file) {
  if (!FindLeftOut(save)) s_leftOut.push_back({save->entry, std::move(file)});
}

void NoteLeftOut(const CardItem* save, const CardDirEntry& file) {
  NoteLeftOut(save, std::string(file.name, strnlen(file.name, sizeof file.name)));
}

void OutOfMemory(CLumioView* view) {
  if (s_outOfMemoryShown) return;
  s_outOfMemoryShown = true;
  view->MessageBox(kOutOfMemory, "Corvane", MB_OK);
}

void DamagedEntry(CLumioView* view) {
  if (s_damageShown) return;
  s_damageShown = true;
  view->MessageBox(kDamagedEntry, "Corvane", MB_OK);
}

// Receives the rest of a find reply: status, then the entry into g_cardEntry.
uint32_t ReceiveEntry() {
  uint32_t status = ReceiveLong();
  auto* bytes = reinterpret_cast<BYTE*>(&g_cardEntry);
  for (size_t i = 0; i < sizeof g_cardEntry; ++i) bytes[i] = ReceiveByte();
  return status;
}

// A find first of a folder: the root goes out as 64 zero bytes, a folder's name
// exactly as the device gave it.
void SendFindFirst(const char* name) {
  ResetLink();
  SendCommand(CMD_FIND_FIRST);
  const bool root = !name || name[0] == 0;
  for (size_t i = 0; i < sizeof g_cardEntry.name; ++i) SendByte(root ? 0 : static_cast<BYTE>(name[i]));
}

// The end of a query that no one asked for: true when both sums matched; a failed
// transfer is forgotten, so that the user's next command talks to the device afresh.
bool PeekEnded(int verdict) {
  const int sum = VerifyReceiveChecksum();
  if (g_bCommError) {
    g_bCommError = 0;
    return false;
  }
  return verdict == 0 && sum == 0;
}

// Reads one file of the card; all its bytes are received, the first capacity kept.
void ReceiveCardFile(CLumioView* view, CardItem* file, BYTE* buffer, uint32_t capacity) {
  const uint32_t length = file->entry.length;
  uint32_t step = (length + 96) >> 8;
  if (step == 0) step = 1;
  uint32_t counted = 0;
  auto count = [&] {
    if (++counted == step) {
      counted = 0;
      view->StepProgress();
    }
  };

  ResetLink();
  std::snprintf(g_pathBuf, sizeof g_pathBuf, "%s (%.*s)", "Getting", static_cast<int>(sizeof file->entry.name),
                file->entry.name);
  view->SetStatusText(g_pathBuf);
  view->SetProgressRange(static_cast<int>((length + 96) / step));

  SendCommand(CMD_READ_FILE);
  const auto* entry = reinterpret_cast<const BYTE*>(&file->entry);
  for (size_t i = 0; i < sizeof file->entry; ++i) {
    SendByte(entry[i]);
    count();
  }
  if (view->EndSendReporting() != 0) g_bCardReadFailed = 1;
  if (g_bCommError) view->OnCommunicationError();

  for (uint32_t i = 0; i < length && !g_bCommError; ++i) {
    BYTE b = ReceiveByte();
    if (i < capacity) buffer[i] = b;
    count();
  }
  if (g_bCommError) view->OnCommunicationError();
  if (view->VerifyReceiveReporting() != 0) g_bCardReadFailed = 1;
  view->ResetProgress();
  view->SetStatusText("Finished Copying");
}

// The 64-byte icon name of an icon.sys as a terminated text.
std::string_view IconName(int k) {
  return std::string_view(g_iconFileNames[k], strnlen(g_iconFileNames[k], sizeof g_iconFileNames[k]));
}
}  // namespace

bool CardNameContains(const char* name, std::string_view part) {
  std::string_view text(name, strnlen(name, sizeof(CardDirEntry::name)));
  return text.find(part) != std::string_view::npos;
}

bool IsSaveIconFile(const char* name, bool iconNamesRead) {
  if (CardNameContains(name, "icon.sys")) return true;
  for (int k = 0; k < 3 && iconNamesRead; ++k)
    if (!IconName(k).empty() && CardNameContains(name, IconName(k))) return true;
  return false;
}

uint32_t QueryCardStatus(CLumioView* view) {
  SendCommand(CMD_CARD_STATUS);
  view->EndSendReporting();
  if (g_bCommError) view->OnCommunicationError();
  const uint32_t status = ReceiveLong();
  if (g_bCommError) view->OnCommunicationError();
  view->VerifyReceiveReporting();
  return status;
}

bool ReadLeftOutOfSave(const CardItem* save, std::string* file) {
  const LeftOut* left = FindLeftOut(save);
  if (left) *file = left->file;
  return left != nullptr;
}

bool PeekCardStatus(uint32_t* status) {
  SendCommand(CMD_CARD_STATUS);
  const int verdict = EndSend();
  *status = ReceiveLong();
  return PeekEnded(verdict);
}

bool PeekCardEntry(const char* folder, uint32_t* status) {
  if (folder)
    SendFindFirst(folder);
  else
    SendCommand(CMD_FIND_NEXT);
  const int verdict = EndSend();
  *status = ReceiveEntry();
  return PeekEnded(verdict);
}

int CLumioView::FindFirstCardEntry(char* name) {
  SendFindFirst(name);
  EndSendReporting();
  if (g_bCommError) return 0;
  uint32_t status = ReceiveEntry();
  if (g_bCommError) return 0;
  VerifyReceiveReporting();
  return static_cast<int>(status);
}

int CLumioView::FindNextCardEntry() {
  SendCommand(CMD_FIND_NEXT);
  EndSendReporting();
  if (g_bCommError) OnCommunicationError();
  uint32_t status = ReceiveEntry();
  if (g_bCommError) OnCommunicationError();
  VerifyReceiveReporting();
  return static_cast<int>(status);
}

void CLumioView::ReadCardFile(CardItem* file, BYTE* buffer) {
  ReceiveCardFile(this, file, buffer, file->entry.length);
}

void CLumioView::ReadCardDirectory() {
  FreeCardDirectory();
  g_openSave = -1;
  s_outOfMemoryShown = false;
  s_damageShown = false;
  s_leftOut.clear();
  m_bBusy = 1;
  SetStatusText("Reading Memory Card...");

  char root[64] = {};
  int status = FindFirstCardEntry(root);
  CardReadKind read = CardReadKind::kReadable;
  // Another card was put in since the device was last asked for the card status: read that one.
  if (!g_bCommError && static_cast<uint32_t>(status) == CARD_STATUS_CHANGED) {
    const uint32_t card = QueryCardStatus(this);
    if (card == CARD_STATUS_CARD)
      status = FindFirstCardEntry(root);
    else
      read = card == CARD_STATUS_UNREADABLE ? CardReadKind::kUnreadable : CardReadKind::kNone;
  }
  if (g_bCommError) {
    m_bBusy = 0;
    return;
  }
  StepHook();
  while (status == 0) {
    StepHook();
    // A folder of more entries than a card holds is damage: it is left out, the rest is read.
    if (!CardFolderFits(g_cardEntry)) {
      DamagedEntry(this);
      status = FindNextCardEntry();
      continue;
    }
    if (AddCardItem() < 0) {
      // The device's listing is left unfinished; the next find-first restarts it.
      OutOfMemory(this);
      break;
    }
    status = FindNextCardEntry();
  }

  ResetProgress();
  SetProgressRange(2 * g_cardItemCount);
  for (int i = 0; i < g_cardItemCount; ++i) {
    g_bNoProgress = 1;
    ReadItemChildren(g_cardItems[i]);
    g_bNoProgress = 0;
    StepProgress();
  }
  for (int i = 0; i < g_cardItemCount; ++i) {
    g_bNoProgress = 1;
    ScanItemFiles(i);
    g_bNoProgress = 0;
    StepProgress();
  }
  ResetProgress();
  SetStatusText("Memory card files retrieved.");
  RememberCardRead(read);
  m_bBusy = 0;
  if (read == CardReadKind::kReadable) ReportCheckOutRecordOnRead(this);
}

int CLumioView::ReadItemChildren(CardItem* save) {
  // "." and ".." take two of the folder's entries; a length below 2 leaves no slots.
  const int64_t slots = int64_t{save->entry.length} - 2;
  save->childCount = 0;
  if (slots <= 0) return 1;
  // The slots are sized from the entry only once it is one a card can hold.
  if (slots > int64_t{CARD_MAX_FOLDER_ENTRIES}) {
    DamagedEntry(this);
    NoteLeftOut(save, std::string());
    return 1;
  }
  CardItem** children = AllocCardItemChildren(save, static_cast<int>(slots));
  if (!children) {
    OutOfMemory(this);
    NoteLeftOut(save, std::string());
    return 1;
  }
  save->childCount = static_cast<int32_t>(slots);

  std::memcpy(&g_cardEntry, &save->entry, sizeof g_cardEntry);
  int status = FindFirstCardEntry(g_cardEntry.name);
  if (g_bCommError) OnCommunicationError();
  // A folder that claims entries and lists none: the device refused a listing that
  // claims more than the folder's clusters hold (or every file was deleted). Either
  // way the save cannot be taken for read whole.
  if (status != 0) NoteLeftOut(save, std::string());
  int stored = 0;
  // Entries past the last slot are not asked for: the next find-first restarts the listing.
  while (status == 0 && stored < slots) {
    if (!CardFileFits(g_cardEntry)) {
      DamagedEntry(this);
      NoteLeftOut(save, g_cardEntry);
      status = FindNextCardEntry();
      continue;
    }
    auto* child = static_cast<CardItem*>(std::calloc(1, sizeof(CardItem)));
    if (!child) {
      OutOfMemory(this);
      NoteLeftOut(save, g_cardEntry);
      break;
    }
    children[stored++] = FillChildFromEntry(child);
    status = FindNextCardEntry();
  }
  save->childCount = stored;
  return 1;
}

int CLumioView::ScanItemFiles(int index) {
  if (index < 0 || index >= g_cardItemCount || !g_cardItems[index]) return 0;
  CardItem* save = g_cardItems[index];
  const bool found = ReadIconSys(save) != 0;
  if (!found) {
    std::memset(g_iconFileNames, 0, sizeof g_iconFileNames);
    ReadTitleWithoutIconSys(save);
  }

  uint32_t total = 0;  // unsigned: a wild length wraps instead of overflowing
  int picture = 0;
  CardItem** children = CardItemChildren(save);
  for (int j = 0; children && j < save->childCount; ++j) {
    const CardItem* file = children[j];
    if (!file || (file->entry.mode & CARD_MODE_HIDDEN)) continue;
    const char* name = file->entry.name;
    if (found) {
      if (IsSaveIconFile(name, true)) continue;
      if (CardNameContains(name, ".jpg") || CardNameContains(name, ".bmp") || CardNameContains(name, ".gif"))
        picture = 1;
    }
    total += file->entry.length;
  }
  save->totalSize = static_cast<int32_t>(total);
  save->hasPicture = picture;
  return picture;
}

int CLumioView::ReadIconSys(CardItem* save) {
  CardItem** children = CardItemChildren(save);
  CardItem* iconSys = nullptr;
  for (int j = 0; children && j < save->childCount && !iconSys; ++j)
    if (children[j] && CardNameContains(children[j]->entry.name, "icon.sys")) iconSys = children[j];
  if (!iconSys) return 0;

  // Zero-filled: the fields of a short file read as empty, not as stale bytes.
  std::vector<BYTE> buffer(kIconSysSize, 0);
  ReceiveCardFile(this, iconSys, buffer.data(), kIconSysSize);
  ConvertSjisTitle(reinterpret_cast<const char*>(&buffer[192]), save->title, sizeof save->title);
  std::memcpy(save->rawTitle, &buffer[192], sizeof save->rawTitle);
  for (int k = 0; k < 3; ++k) std::memcpy(g_iconFileNames[k], &buffer[260 + 64 * k], sizeof g_iconFileNames[k]);
  return 1;
}

int CLumioView::ReadTitleWithoutIconSys(CardItem* save) {
  // Without icon.sys the save is shown by its folder name.
  char name[sizeof save->entry.name + 1] = {};
  std::memcpy(name, save->entry.name, sizeof save->entry.name);
  ConvertSjisTitle(name, save->title, sizeof save->title);
  return 0;
}

FILE* CLumioView::OpenFile(const char* path, const char* mode) {
  return path && mode ? std::fopen(path, mode) : nullptr;
}

int CLumioView::CloseFile(FILE* file) { return file ? std::fclose(file) : 0; }
