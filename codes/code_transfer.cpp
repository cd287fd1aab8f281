// Reading the code-list block from the device and writing it back.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/lumio_view.h"
#include "codes/codes.h"

BYTE* g_codeListImage = nullptr;

const char* const kCodeListDamagedMessage =
    "The code list read from the Tarrow is damaged. It was not loaded; the list shown before is kept.";
const char* const kUploadRefusedMessage =
    "The change was not made: the Tarrow did not take the new cheat-code list. The list it holds is shown.";
const char* const kCardInPortHint =
    "The cheat codes are read from the Tarrow when there is no memory card in port 0. Take the memory card out, then "
    "press Read card on the Memory card tab.";
const char* const kUploadUnconfirmedMessage =
    "The Tarrow's answer to the new cheat-code list was damaged, so the change may not have been made. The list "
    "it holds is shown.";

namespace {
constexpr size_t kZeroedWordsOffset = 40;
constexpr size_t kZeroedWordsSize = 36;
constexpr size_t kUsedLengthOffset = 124;
constexpr int kHandshakeAttempts = 3;

// Why the device did not store the list, from its answer word.
const char* NotStoredMessage(uint32_t status) {
  switch (status) {
    case CARD_STATUS_PC_DISK_FULL:
      return "The change was not made: the PC's disk is full, so the Tarrow's cheat-code list could not be written. "
             "The list it holds is shown.";
    case CARD_STATUS_PC_WRITE_FAILED:
      return "The change was not made: the Tarrow's cheat-code list could not be written on the PC. The list it "
             "holds is shown.";
    default:
      return "The change was not made: the Tarrow did not store the new cheat-code list. The list it holds is shown.";
  }
}

// Puts back the list the device last confirmed, from a download or an upload.
void ShowConfirmedList() {
  CodeListLoad(g_codeListImage + CODELIST_IMAGE_LIST_OFFSET, CODELIST_AREA_SIZE);
  ListChanged();
}

// Asks for the card status until the device answers that it serves its own
// memory: true then. A memory card in port 0 is for the user to take out:
// false at once. After the third answer that is neither the process ends.
bool Handshake(CLumioView* view) {
  for (int attempt = 1;; ++attempt) {
    SendCommand(CMD_CARD_STATUS);
    view->EndSendReporting();
    if (g_bCommError) view->OnCommunicationError();
    uint32_t status = ReceiveLong();
    view->VerifyReceiveReporting();
    NoteCardStatus(status);
    if (status == CARD_STATUS_DEVICE_ONLY) return true;
    if (status == CARD_STATUS_CARD || status == CARD_STATUS_UNREADABLE) return false;
    if (attempt == kHandshakeAttempts) {
      view->MessageBox("Communication error", "Corvane", MB_OK);
      AfxEndProcess(0);
    }
    view->MessageBox("Tarrow not found Please press OK to try again", nullptr, MB_OK);
  }
}
}  // namespace

BOOL CLumioView::ReceiveCodeList() {
  SendCommand(CMD_READ_CODE_LIST);
  EndSendReporting();
  if (g_bCommError) OnCommunicationError();
  auto* image = static_cast<BYTE*>(std::malloc(CODELIST_IMAGE_SIZE));
  if (!image) return FALSE;
  for (size_t i = 0; i < CODELIST_IMAGE_SIZE; ++i) image[i] = ReceiveByte();
  // A block that did not arrive as sent is not the device's list: loaded, the next
  // edit would write it back over the device's own.
  const bool damaged = VerifyReceiveReporting() != 0;
  // A block cut short is not a list: never load it.
  if (g_bCommError) {
    std::free(image);
    OnCommunicationError();
  }
  if (damaged || !CodeListLoad(image + CODELIST_IMAGE_LIST_OFFSET, CODELIST_AREA_SIZE)) {
    std::free(image);
    MessageBox(kCodeListDamagedMessage, "Corvane", MB_OK);
    return FALSE;
  }
  std::free(g_codeListImage);
  g_codeListImage = image;
  g_bCodesFoundCard = 0;
  ListChanged();
  SetStatusText("Cheat codes read.");
  NavigateToPage("tarrow/gamelist.htm");
  return TRUE;
}

BOOL CLumioView::DownloadCodeList() {
  if (!Handshake(this)) {
    // The page and the status line say what the box says: no list was read, and
    // none of its commands can work while the card is in.
    g_bCodesFoundCard = 1;
    ListChanged();
    SetStatusText("The cheat codes were not read: a memory card is in port 0.");
    MessageBox(kCardInPortHint, "Corvane", MB_OK);
    NavigateToPage("tarrow/gamelist.htm");
    return FALSE;
  }
  return ReceiveCodeList();
}

BOOL CLumioView::UploadCodeList() {
  // The header bytes come from the download that also loaded the list.
  if (!g_codeListImage || !g_codeList) return FALSE;
  if (!Handshake(this)) {
    // Nothing was sent: the device holds what it last confirmed.
    ShowConfirmedList();
    MessageBox((std::string("The change was not made. ") + kCardInPortHint).c_str(), "Corvane", MB_OK);
    return FALSE;
  }
  // The block is built apart: g_codeListImage stays the device's list until the
  // device confirms the new one.
  std::vector<BYTE> block(g_codeListImage, g_codeListImage + CODELIST_IMAGE_SIZE);
  std::memset(block.data() + kZeroedWordsOffset, 0, kZeroedWordsSize);
  auto used = static_cast<uint32_t>(CodeListGetEnd() - g_codeList);
  for (int i = 0; i < 4; ++i) block[kUsedLengthOffset + i] = static_cast<BYTE>(used >> (8 * i));
  std::memcpy(block.data() + CODELIST_IMAGE_LIST_OFFSET, g_codeList, CODELIST_AREA_SIZE);
  SendCommand(CMD_WRITE_CODE_LIST);
  for (BYTE b : block) SendByte(b);
  const bool refused = EndSendReporting() != 0;
  bool unconfirmed = false;
  uint32_t status = 0;
  if (!refused) {
    if (g_bCommError) OnCommunicationError();
    status = ReceiveLong();
    unconfirmed = VerifyReceiveReporting() != 0;
  }
  if (!refused && !unconfirmed && status == 0) {
    std::memcpy(g_codeListImage, block.data(), CODELIST_IMAGE_SIZE);
    return TRUE;
  }
  // The pages must show what the device holds, not a change it may not have
  // stored: its confirmed list, then the list read again if that arrives whole.
  ShowConfirmedList();
  MessageBox(refused ? kUploadRefusedMessage : unconfirmed ? kUploadUnconfirmedMessage : NotStoredMessage(status),
             "Corvane", MB_OK);
  DownloadCodeList();
  return FALSE;
}
