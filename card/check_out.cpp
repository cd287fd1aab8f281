// Check-out: database saves written back into save folders of the same name
// that already exist on the memory card.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "app/form_protocol.h"
#include "app/lumio_view.h"

namespace {
const char* const kCaption = "Corvane";
const char* const kDatabaseUnreadableMessage =
    "The save database has changed or could not be read since its page was shown. Please show the page "
    "again and reselect.";

// Names are fixed 64-byte fields that need not hold a terminating zero.
bool SameName(const char* a, const char* b) { return std::strncmp(a, b, 64) == 0; }

const char* FolderName(const SaveRecordHeader& record) { return record.save.entry.name; }

// The last card save whose folder has the record's folder name, or null.
CardItem* FindCardSave(const SaveRecordHeader& record) {
  CardItem* found = nullptr;
  for (int k = 0; k < g_cardItemCount; ++k)
    if (SameName(g_cardItems[k]->entry.name, FolderName(record))) found = g_cardItems[k];
  return found;
}

CardItem* FindChild(const CardItem* save, const char* name) {
  CardItem** children = CardItemChildren(save);
  const int childCount = save->childCount;
  for (int j = 0; children && j < childCount; ++j)
    if (children[j] && SameName(children[j]->entry.name, name)) return children[j];
  return nullptr;
}

bool ReadStoredFile(FILE* db, CardItem* file) { return std::fread(file, sizeof *file, 1, db) == 1; }

bool SkipData(FILE* db, const CardItem& file) {
  return std::fseek(db, static_cast<long>(file.entry.length), SEEK_CUR) == 0;
}

void SendEntry(const CardDirEntry& entry) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&entry);
  for (size_t i = 0; i < sizeof entry; ++i) SendByte(bytes[i]);
}
}  // namespace

BOOL CLumioView::RestoreSavesToCard(const char* postData) {
  if (!g_bCardRead) {
    MessageBox("Memory card not read. Please read Memory card.", kCaption, MB_OK);
    return 0;
  }
  auto exchangeEnded = [this](int verdict) {
    if (verdict) MessageBox("Checksum Error", kCaption, MB_OK);
    if (g_bCommError) OnCommunicationError();
  };
  auto verifyReply = [this]() {
    if (VerifyReceiveChecksum()) MessageBox("Checksum Error", kCaption, MB_OK);
  };

  SendCommand(CMD_CARD_INFO);
  exchangeEnded(EndSend());
  ReceiveLong();
  const auto freeKb = static_cast<int32_t>(ReceiveLong());
  verifyReply();

  std::vector<int> selections;
  if (!CollectSelections(postData, "MCDAT", &selections) || !SelectionsInRange(selections, 0, g_dbCount - 1)) {
    MessageBox(kInvalidSelectionMessage, kCaption, MB_OK);
    return 0;
  }
  if (selections.empty()) {
    MessageBox("There is nothing selected", kCaption, MB_OK);
    return 0;
  }

  for (size_t i = 0; i < selections.size(); ++i)
    for (size_t j = 0; j < selections.size(); ++j)
      if (i != j && std::strncmp(g_dbIndex[selections[i]].save.title, g_dbIndex[selections[j]].save.title, 64) == 0) {
        MessageBox("Duplicate saves for the same game selected. Please reselect.", kCaption, MB_OK);
        return 0;
      }

  // Summed in bytes over every file and rounded up once; a file replacing a
  // larger one of the same name gives back its space.
  int64_t need = 0;
  for (int n : selections) {
    const SaveRecordHeader& record = g_dbIndex[n];
    for (int k = 0; k < g_cardItemCount; ++k) {
      const CardItem* save = g_cardItems[k];
      if (!SameName(save->entry.name, FolderName(record))) continue;
      FILE* db = OpenDatabaseRecord(&record);
      bool read = db != nullptr;
      for (int f = 0; read && f < record.fileCount; ++f) {
        CardItem file;
        read = ReadStoredFile(db, &file) && SkipData(db, file);
        if (!read) break;
        need += file.entry.length;
        CardItem** children = CardItemChildren(save);
        const int childCount = save->childCount;
        for (int j = 0; children && j < childCount; ++j)
          if (children[j] && SameName(children[j]->entry.name, file.entry.name)) need -= children[j]->entry.length;
      }
      if (db) CloseFile(db);
      if (!read) {
        MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
        return 0;
      }
    }
  }
  if ((need + 1023) / 1024 > freeKb) {
    MessageBox("Not enough space on memory card. Please reselect less files.", kCaption, MB_OK);
    return 0;
  }

  auto setClock = [&]() {
    SYSTEMTIME now;
    GetSystemTime(&now);
    SendCommand(CMD_SET_CLOCK);
    for (WORD part : {now.wHour, now.wMinute, now.wSecond, now.wDay, now.wMonth}) SendByte(static_cast<BYTE>(part));
    SendByte(static_cast<BYTE>(now.wYear & 0xFF));
    SendByte(static_cast<BYTE>(now.wYear >> 8));
    exchangeEnded(EndSend());
  };

  auto reportMissing = [this](const SaveRecordHeader& record) {
    char title[65] = {};
    std::memcpy(title, record.save.title, 64);
    char text[160];
    std::snprintf(text, sizeof text, "Game Save for %s does not exist. Please make a save using the specfic game.",
                  title);
    MessageBox(text, kCaption, MB_OK);
  };

  for (int n : selections) {
    const SaveRecordHeader& record = g_dbIndex[n];
    CardItem* save = FindCardSave(record);
    if (!save) {
      reportMissing(record);
      continue;
    }
    setClock();

    char root[64] = {};
    int status = FindFirstCardEntry(root);
    if (g_bCommError) OnCommunicationError();
    while (status == 0 && !SameName(g_cardEntry.name, FolderName(record))) status = FindNextCardEntry();
    if (status != 0) {
      // The card changed since its directory was read: the folder is gone.
      reportMissing(record);
      continue;
    }
    const CardDirEntry parent = g_cardEntry;

    FILE* db = OpenDatabaseRecord(&record);
    if (!db) {
      MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
      continue;
    }
    const int fileCount = record.fileCount;
    for (int f = 0; f < fileCount; ++f) {
      setClock();
      CardItem file;
      if (!ReadStoredFile(db, &file)) {
        MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
        break;
      }
      char fileName[65] = {};
      std::memcpy(fileName, file.entry.name, 64);
      if (std::strstr(fileName, "icon.sys")) {
        SkipData(db, file);
        continue;
      }
      // The data is read before the command starts, so a read failure sends nothing.
      const uint32_t length = file.entry.length;
      std::unique_ptr<BYTE[]> data(new (std::nothrow) BYTE[static_cast<size_t>(length) + 1]);
      if (!data || std::fread(data.get(), 1, length, db) != length) {
        MessageBox(kDatabaseUnreadableMessage, kCaption, MB_OK);
        break;
      }

      if (const CardItem* old = FindChild(save, file.entry.name)) {
        g_cardEntry = old->entry;
        SendCommand(CMD_DELETE_FILE);
        SendEntry(g_cardEntry);
        exchangeEnded(EndSend());
        const uint32_t deleted = ReceiveLong();
        verifyReply();
        if (deleted != 0) MessageBox("Error deleting file", kCaption, MB_OK);
      }

      SendCommand(CMD_ADD_FILE);
      SendEntry(parent);
      for (int c = 0; c < 32; ++c) SendByte(static_cast<BYTE>(file.entry.name[c]));
      SendLong(length);
      char status[100];
      std::snprintf(status, sizeof status, "Copying (%s) to Memory card", fileName);
      SetStatusText(status);
      SetProgressRange(static_cast<int>(length / LINK_BLOCK_SIZE));
      for (uint32_t at = 0; at < length; ++at) {
        SendByte(data[at]);
        if ((at + 1) % LINK_BLOCK_SIZE == 0) StepProgress();
      }
      if (g_bCommError) OnCommunicationError();
      exchangeEnded(EndSend());
      ReceiveLong();
      verifyReply();
      ResetProgress();
    }
    CloseFile(db);
  }
  return 1;
}
