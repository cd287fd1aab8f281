// The form-command dispatcher: finds the command of a posted form by its
// literal and runs it.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "app/form_protocol.h"
#include "app/lumio_view.h"

namespace {
struct FormCommand {
  const char* literal;
  BOOL (CLumioView::*run)(const char* post);
  bool usesPositions;  // it acts on the numbers of a list shown on the page
};

// In the order they are tested: a post holding several literals runs the first.
constexpr FormCommand kFormCommands[] = {
    {"delete.x", &CLumioView::CmdDeleteFiles, true},
    {"importCODE.x", &CLumioView::CmdImportCodeFile, false},
    {"filezzz", &CLumioView::CmdOpenSave, true},
    {"format.x", &CLumioView::CmdFormat, false},
    {"readCard.x", &CLumioView::CmdReadCard, false},
    {"readgs.x", &CLumioView::CmdReadCodeList, false},
    {"checkout.x", &CLumioView::CmdCheckOut, true},
    {"DELSAVE.x", &CLumioView::CmdDeleteSaves, true},
    {"SAVEGLST.x", &CLumioView::CmdSaveGames, true},
    {"DELCODE.x", &CLumioView::CmdDeleteCheats, true},
    {"DELGAME.x", &CLumioView::CmdDeleteGames, true},
    {"selectAll.x", &CLumioView::CmdSelectAll, false},
    {"import.x", &CLumioView::CmdImportArchive, false},
    {"save.x", &CLumioView::CmdSaveArchive, true},
    {"DELDATA.x", &CLumioView::CmdDeleteRecords, true},
    {"done.x", &CLumioView::CmdCheckInDone, true},
    {"cancel.x", &CLumioView::CmdCheckInCancel, false},
    {"cancelAll.x", &CLumioView::CmdCheckInCancelAll, false},
    {"checkin.x", &CLumioView::CmdCheckIn, true},
    {"sort.x", &CLumioView::CmdSortCards, false},
    {"sort2.x", &CLumioView::CmdSortDatabase, false},
};

const char* const kStaleListMessage =
    "The list on this page has changed since the page was shown, so nothing was done. Please look at the list "
    "again.";

// The command and page stamp of the last command that acted on a list, and when
// it ended, so that a second click on the same button, sent while the first ran,
// is dropped without a word; and the page it went to.
int s_lastCommand = -1;
unsigned s_lastStamp = 0;
std::string s_lastPage;
std::chrono::steady_clock::time_point s_lastEnded;
constexpr std::chrono::seconds kSecondClickWindow{2};
constexpr int kFormCommandCount = static_cast<int>(sizeof kFormCommands / sizeof kFormCommands[0]);

// True when a field name of the post (the text before a field's '=') holds the
// literal. Text typed into a field is a value and never names a command.
bool FieldNameHolds(const char* post, const char* literal) {
  const size_t length = std::strlen(literal);
  for (const char* field = post; *field;) {
    const size_t fieldLength = std::strcspn(field, "&");
    const size_t nameLength = std::min(fieldLength, std::strcspn(field, "="));
    if (std::string_view(field, nameLength).find(std::string_view(literal, length)) != std::string_view::npos)
      return true;
    field += fieldLength;
    if (*field == '&') ++field;
  }
  return false;
}
}  // namespace

int FindFormCommand(const char* post, int first) {
  for (int i = first < 0 ? 0 : first; post && i < kFormCommandCount; ++i)
    if (FieldNameHolds(post, kFormCommands[i].literal)) return i;
  return -1;
}

const char* FormCommandLiteral(int index) {
  return index >= 0 && index < kFormCommandCount ? kFormCommands[index].literal : nullptr;
}

BOOL CLumioView::DispatchFormCommand(const char* url, CByteArray& postedData) {
  const BYTE* data = postedData.GetData();
  if (!data) return TRUE;
  // The posted bytes need not end with a NUL: search a terminated copy.
  const std::string post(reinterpret_cast<const char*>(data), static_cast<size_t>(postedData.GetSize()));
  for (int i = FindFormCommand(post.c_str(), 0); i >= 0; i = FindFormCommand(post.c_str(), i + 1)) {
    const FormCommand& command = kFormCommands[i];
    // The pages' forms carry the stamp of the lists they were built from.
    int stamp;
    const bool stamped = command.usesPositions && ReadFormFieldNumber(post.c_str(), kListStampField, &stamp, nullptr);
    if (stamped && static_cast<unsigned>(stamp) != g_listStamp) {
      const bool secondClick = i == s_lastCommand && static_cast<unsigned>(stamp) == s_lastStamp &&
                               std::chrono::steady_clock::now() - s_lastEnded < kSecondClickWindow;
      if (!secondClick) {
        MessageBox(kStaleListMessage, "Corvane", MB_OK);
      } else if (!s_lastPage.empty()) {
        // The browser gave up the page of the first click for the answer to this one.
        NavigateToPage(s_lastPage.c_str());
      }
      return FALSE;
    }
    g_lastNavigatedPage.clear();
    const BOOL result = (this->*command.run)(post.c_str());
    if (stamped) {
      s_lastCommand = i;
      s_lastStamp = static_cast<unsigned>(stamp);
      s_lastEnded = std::chrono::steady_clock::now();
      s_lastPage = g_lastNavigatedPage;
    }
    // Opening a save's files lets the later commands of the post run too.
    if (command.run != &CLumioView::CmdOpenSave) return result;
    if (!result) return FALSE;
  }
  return TRUE;
}
