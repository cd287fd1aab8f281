// A scripted framework host for tests: records what the program shows and
// answers message boxes and file dialogs from a script.
#pragma once

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/framework/framework.h"

// Thrown where the program would end the process.
struct ProcessEnded : std::runtime_error {
  explicit ProcessEnded(int code) : std::runtime_error("process ended"), exitCode(code) {}
  int exitCode;
};

struct MessageRecord {
  std::string text;
  std::string caption;
  UINT type;
  std::string status;  // the status line while the box was shown
};

struct FileDialogRecord {
  bool open;
  std::string defaultExt;
  std::string fileName;
  DWORD flags;
  std::string filter;
};

class TestHost : public FrameworkHost {
 public:
  // Answers to Yes/No boxes, in order; IDYES when the script is empty.
  std::deque<int> answers;
  // Paths chosen in file dialogs, in order; an empty string cancels. Cancel when empty.
  std::deque<std::string> chosenFiles;
  // The window has closed: every box takes its answer for nobody.
  bool windowClosed = false;

  std::vector<MessageRecord> messages;
  std::vector<FileDialogRecord> fileDialogs;
  std::vector<std::string> navigations;
  std::vector<std::string> statusTexts;
  std::vector<std::string> captions;
  int backs = 0;
  int forwards = 0;
  int progressLower = 0;
  int progressUpper = 100;
  int progressPos = 0;
  int progressUpdates = 0;

  int MessageBox(const char* text, const char* caption, UINT type) override;
  bool LastBoxSeen() override { return lastBoxSeen_; }
  bool FileDialog(bool open, const char* defaultExt, const char* fileName, DWORD flags, const char* filter,
                  std::string* path) override;
  void Navigate(CHtmlView* view, const char* url) override { navigations.emplace_back(url); }
  void GoBack(CHtmlView*) override { ++backs; }
  void GoForward(CHtmlView*) override { ++forwards; }
  void SetControlText(int id, const char* text) override;
  void SetProgress(int lower, int upper, int pos) override;
  void SetCaption(const char* caption) override { captions.emplace_back(caption); }
  [[noreturn]] void EndProcess(int exitCode) override { throw ProcessEnded(exitCode); }

  // Texts of the boxes shown, in order.
  std::vector<std::string> MessageTexts() const;
  std::string LastStatus() const { return statusTexts.empty() ? std::string() : statusTexts.back(); }

 private:
  bool lastBoxSeen_ = true;
};
