// The form-command dispatcher: finds the command of a posted form by its
// literal and runs it.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "app/lumio_view.h"

namespace {
struct FormCommand {
  const char* literal;
  BOOL (CLumioView::*run)(const char* post);
};

// In the order they are tested: a post holding several literals runs the first.
constexpr FormCommand kFormCommands[] = {
    {"delete.x", &CLumioView::CmdDeleteFiles},
    {"importCODE.x", &CLumioView::CmdImportCodeFile},
    {"filezzz", &CLumioView::CmdOpenSave},
    {"format.x", &CLumioView::CmdFormat},
    {"readCard.x", &CLumioView::CmdReadCard},
    {"readgs.x", &CLumioView::CmdReadCodeList},
    {"checkout.x", &CLumioView::CmdCheckOut},
    {"DELSAVE.x", &CLumioView::CmdDeleteSaves},
    {"SAVEGLST.x", &CLumioView::CmdSaveGames},
    {"DELCODE.x", &CLumioView::CmdDeleteCheats},
    {"DELGAME.x", &CLumioView::CmdDeleteGames},
    {"selectAll.x", &CLumioView::CmdSelectAll},
    {"import.x", &CLumioView::CmdImportArchive},
    {"save.x", &CLumioView::CmdSaveArchive},
    {"DELDATA.x", &CLumioView::CmdDeleteRecords},
    {"done.x", &CLumioView::CmdCheckInDone},
    {"cancel.x", &CLumioView::CmdCheckInCancel},
    {"cancelAll.x", &CLumioView::CmdCheckInCancelAll},
    {"checkin.x", &CLumioView::CmdCheckIn},
    {"sort.x", &CLumioView::CmdSortCards},
    {"sort2.x", &CLumioView::CmdSortDatabase},
};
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
    const BOOL result = (this->*command.run)(post.c_str());
    // Opening a save's files lets the later commands of the post run too.
    if (command.run != &CLumioView::CmdOpenSave) return result;
    if (!result) return FALSE;
  }
  return TRUE;
}
