/*
 * Answers message boxes and file dialogs from the front of their scripted queues and records what
 * the program shows.
 */
#include "test_host.h"

int TestHost::MessageBox(const char* text, const char* caption, UINT type) {
  messages.push_back({text, caption, type, LastStatus()});
  // A box shown after the window has closed counts as unseen for LastBoxSeen.
  lastBoxSeen_ = !windowClosed;
  // Boxes without Yes/No get IDOK before the closed window or the script is looked at.
  if (!(type & MB_YESNO)) return IDOK;
  if (windowClosed) return IDNO;
  if (answers.empty()) return IDYES;
  int answer = answers.front();
  answers.pop_front();
  return answer;
}

bool TestHost::FileDialog(bool open, const char* defaultExt, const char* fileName, DWORD flags,
                          const char* filter, std::string* path) {
  // Every dialog is recorded, even one that is then cancelled.
  fileDialogs.push_back({open, defaultExt, fileName, flags, filter});
  if (chosenFiles.empty()) return false;
  std::string chosen = chosenFiles.front();
  chosenFiles.pop_front();
  if (chosen.empty()) return false;
  *path = chosen;
  return true;
}

void TestHost::SetControlText(int id, const char* text) {
  // Only control 1007's texts are kept; the last one is what LastStatus gives and what each
  // message record stores.
  if (id == 1007) statusTexts.emplace_back(text);
}

void TestHost::SetProgress(int lower, int upper, int pos) {
  progressLower = lower;
  progressUpper = upper;
  progressPos = pos;
  ++progressUpdates;
}

std::vector<std::string> TestHost::MessageTexts() const {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.text);
  return out;
}
