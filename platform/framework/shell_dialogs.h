// The shell's dialogs: message boxes and the file dialog with its folder
// listing. The GUI thread waits in them, as on the real platform, until the
// shell answers.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/framework/framework.h"

// The pairs of a file-dialog filter ("Code files (*.tvk)|*.tvk|All Files (*.*)|*.*||").
struct FileFilter {
  std::string name;
  std::string patterns;  // ";"-separated
};
std::vector<FileFilter> ParseFileFilter(const std::string& filter);
// The extension a file dialog adds to a typed name that has none: the default
// extension when it is one (letters and digits), else that of the filter's
// first "*.ext" pattern, else none.
std::string ExtensionToAppend(const std::string& defaultExt, const std::string& filter);

class EventStream;

class ShellDialogs {
 public:
  // What the shell sends with an answer (its form fields).
  using Fields = std::multimap<std::string, std::string>;

  ShellDialogs(EventStream& stream, std::string startDir);

  int MessageBox(const char* text, const char* caption, UINT type);
  bool FileDialog(bool open, const char* defaultExt, const char* fileName, DWORD flags, const char* filter,
                  std::string* path);

  // The shell's answer to the open box: the HTTP status and the JSON answer for
  // the shell. A box takes one answer; a later one is refused (409) and told
  // the one taken.
  struct Reply {
    int status;
    std::string json;
  };
  Reply Answer(const Fields& fields);
  // The folders and files of a folder while file dialog id is open (JSON);
  // false when no such dialog is open.
  bool Listing(const std::string& id, const std::string& dir, std::string* json);
  // Every box ends unanswered (its No, Cancel or OK), and none opens any more.
  void Stop();
  // Whether a user answered the last message box; false when Stop answered it.
  bool LastBoxSeen();

  struct Modal;

 private:
  int Run(const std::shared_ptr<Modal>& m);
  std::string AnswerFile(Modal& m, const Fields& fields);

  EventStream& stream_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::shared_ptr<Modal> modal_;
  // The last box that took its answer, for the answers that come after it.
  std::shared_ptr<Modal> answeredBox_;
  int modalSeq_ = 0;
  bool lastBoxSeen_ = true;
  std::string dialogDir_;
  bool stopping_ = false;
};
