/*
 * Lets the GUI thread wait in a message box or file dialog until the shell answers it from another
 * thread. MessageBox and FileDialog build a Modal and hand it to Run, which publishes it as modal_
 * under mu_, sends it through the event stream and sleeps on answered_. Answer (with AnswerFile
 * for file dialogs) or Stop marks it answered and wakes Run. Listing reads folders only for the
 * file dialog that is open. answeredBox_ keeps the last answered box, so a repeated or late answer
 * gets 409, and dialogDir_ carries the chosen folder into the next file dialog.
 */
#include "platform/framework/shell_dialogs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <vector>

#include "platform/framework/event_stream.h"
#include "platform/framework/json_writer.h"
#include "platform/framework/web_paths.h"

namespace fs = std::filesystem;

// answer stays 0 until a valid answer or Stop sets it; answered is what Run's wait checks.
struct ShellDialogs::Modal {
  int id = 0;
  bool file = false;
  JsonObject fields;  // what the shell shows
  UINT type = 0;
  bool open = false;
  std::string defaultExt;
  DWORD flags = 0;
  bool answered = false;
  bool byUser = false;  // the shell answered, not the closing window
  int answer = 0;
  std::string path;
};

namespace {
// A NUL byte would end the name early; no other control character belongs in one.
bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

std::string Field(const ShellDialogs::Fields& fields, const char* name) {
  auto it = fields.find(name);
  return it == fields.end() ? std::string() : it->second;
}

std::string Ok() { return JsonObject().Add("ok", true).str(); }
std::string Error(const std::string& text) { return JsonObject().Add("error", text).str(); }

// The answer a box took, as the shell names it.
const char* Taken(int answer) {
  switch (answer) {
    case IDYES: return "yes";
    case IDNO: return "no";
    case IDCANCEL: return "cancel";
    default: return "ok";
  }
}
}  // namespace

ShellDialogs::ShellDialogs(EventStream& stream, std::string startDir)
    : stream_(stream), dialogDir_(std::move(startDir)) {}

int ShellDialogs::Run(const std::shared_ptr<Modal>& m) {
  std::string json;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The id is set and modal_ published before the box is shown, so an answer that arrives at
    // once finds it.
    m->id = ++modalSeq_;
    json = JsonObject().Add("t", "modal").Add("id", m->id).AddMembers(m->fields).str();
    modal_ = m;
  }
  stream_.ShowModal(json);
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Once Stop has run, stopping_ ends any wait at once, and a box opened after that returns 0.
    answered_.wait(lock, [&] { return m->answered || stopping_; });
    modal_.reset();
  }
  stream_.CloseModal(m->id);
  return m->answer;
}

int ShellDialogs::MessageBox(const char* text, const char* caption, UINT type) {
  auto m = std::make_shared<Modal>();
  m->type = type;
  m->fields.Add("kind", "message").Add("text", text).Add("caption", caption).Add("buttons", (type & MB_YESNO) ? "yesno" : "ok");
  int answer = Run(m);
  {
    std::lock_guard<std::mutex> lock(mu_);
    lastBoxSeen_ = m->byUser;
  }
  // 0 means no answer was taken; it becomes the box's unanswered choice, No for a yes/no box, else
  // OK.
  if (answer) return answer;
  return (type & MB_YESNO) ? IDNO : IDOK;
}

bool ShellDialogs::FileDialog(bool open, const char* defaultExt, const char* fileName, DWORD flags,
                              const char* filter, std::string* path) {
  auto m = std::make_shared<Modal>();
  m->file = true;
  m->open = open;
  // With no usable default extension and the filter "Code files (*.tvk)|*.tvk||", this gives tvk.
  m->defaultExt = ExtensionToAppend(defaultExt ? defaultExt : "", filter ? filter : "");
  m->flags = flags;
  JsonArray filters;
  for (const FileFilter& f : ParseFileFilter(filter ? filter : ""))
    filters.Add(JsonObject().Add("name", f.name).Add("patterns", f.patterns));
  std::string dir;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copied under mu_ because AnswerFile rewrites dialogDir_ on an answering thread.
    dir = dialogDir_;
  }
  m->fields.Add("kind", "file")
      .Add("open", open)
      .Add("caption", open ? "Open" : "Save As")
      .Add("fileName", fileName)
      .Add("dir", dir)
      .Add("filters", filters);
  if (Run(m) != IDOK) return false;
  *path = m->path;
  return true;
}

// A chosen file: checks the dialog's rules; the JSON answer for the shell.
std::string ShellDialogs::AnswerFile(Modal& m, const Fields& fields) {
  // Runs with mu_ held by Answer. Every return that leaves answered false keeps the box open, so
  // the shell shows the text and the user can try again.
  if (Field(fields, "action") != "ok") {
    m.answer = IDCANCEL;
    m.answered = true;
    return Ok();
  }
  const std::string name = Field(fields, "name");
  const std::string dir = Field(fields, "dir");
  if (name.empty()) return Error("Please type a file name.");
  if (HasControlCharacter(name) || HasControlCharacter(dir)) return Error("A file name cannot hold control characters.");
  // A leading slash makes the name absolute; otherwise it is taken relative to the folder the
  // shell is showing.
  fs::path path = name[0] == '/' ? fs::path(name) : fs::path(dir) / name;
  std::error_code ec;
  // A typed folder name is no answer: the reply tells the shell to list that folder instead.
  if (fs::is_directory(path, ec)) return JsonObject().Add("dir", fs::weakly_canonical(path, ec).string()).str();
  // With extension tvk, notes becomes notes.tvk, while notes.txt keeps its own.
  if (!m.defaultExt.empty() && path.extension().empty()) path += "." + m.defaultExt;
  if (!fs::is_directory(path.parent_path(), ec)) return Error("The folder does not exist.");
  const bool exists = fs::exists(path, ec);
  if (m.open && (m.flags & OFN_FILEMUSTEXIST) && !exists)
    return Error(path.filename().string() + "\nFile not found.\nPlease check the file name.");
  // The shell sends the answer again with confirmed=1 once the user agrees to replace the file.
  if (!m.open && (m.flags & OFN_OVERWRITEPROMPT) && exists && Field(fields, "confirmed") != "1")
    return JsonObject().Add("confirm", path.filename().string() + " already exists.\nDo you want to replace it?").str();
  m.path = path.string();
  dialogDir_ = path.parent_path().string();
  m.answer = IDOK;
  m.answered = true;
  return Ok();
}

ShellDialogs::Reply ShellDialogs::Answer(const Fields& fields) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string id = Field(fields, "id");
  // Answers that meet each other: the first decides, however soon the next comes.
  if (answeredBox_ && std::to_string(answeredBox_->id) == id) {
    JsonObject refused;
    refused.Add("error", "This box has been answered.").Add("taken", Taken(answeredBox_->answer));
    return {409, refused.str()};
  }
  if (!modal_ || std::to_string(modal_->id) != id) return {200, Error("This box is no longer open.")};
  Modal& m = *modal_;
  std::string json;
  if (m.file) {
    json = AnswerFile(m, fields);
  } else {
    const std::string value = Field(fields, "value");
    const bool yesNo = (m.type & MB_YESNO) != 0;
    if (yesNo && (value == "yes" || value == "no")) m.answer = value == "yes" ? IDYES : IDNO;
    else if (!yesNo && value == "ok") m.answer = IDOK;
    // A value that is unknown or does not fit the box's buttons leaves answer at 0, so the box
    // stays open.
    m.answered = m.answer != 0;
    json = m.answered ? Ok() : Error("No such button.");
  }
  if (m.answered) {
    m.byUser = true;
    answeredBox_ = modal_;
  }
  answered_.notify_all();
  return {200, json};
}

bool ShellDialogs::Listing(const std::string& id, const std::string& asked, std::string* json) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The lock covers only this check; the folder is read outside it, so Answer and Run are not
    // held up while the disk is read.
    if (!modal_ || !modal_->file || std::to_string(modal_->id) != id) return false;
  }
  std::error_code ec;
  // A name with control characters becomes an empty path, which the iterator refuses;
  // weakly_canonical resolves .. so the parent sent back is a real folder.
  fs::path dir = HasControlCharacter(asked) ? fs::path() : fs::weakly_canonical(fs::path(asked), ec);
  std::vector<std::pair<bool, std::string>> entries;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec || !dir.is_absolute()) {
    *json = Error("The folder cannot be read.");
    return true;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code typeError;
    // false sorts first, so folders come before files, each group in byte order of name; an entry
    // whose type cannot be read counts as a file.
    entries.emplace_back(!it->is_directory(typeError), name);
  }
  std::sort(entries.begin(), entries.end());
  JsonArray list;
  for (const auto& [file, name] : entries) list.Add(JsonObject().Add("name", name).Add("dir", !file));
  *json = JsonObject().Add("dir", dir.string()).Add("parent", dir.parent_path().string()).Add("entries", list).str();
  return true;
}

bool ShellDialogs::LastBoxSeen() {
  std::lock_guard<std::mutex> lock(mu_);
  return lastBoxSeen_;
}

void ShellDialogs::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = true;
  // The open box takes the answer a closed window gives it, and keeps it.
  if (modal_ && !modal_->answered) {
    // Cancel for a file dialog, No for a yes/no box, OK otherwise. byUser stays false, so
    // LastBoxSeen reports false, and keeping the box as answeredBox_ gives a later shell answer
    // 409.
    modal_->answer = modal_->file ? IDCANCEL : (modal_->type & MB_YESNO) ? IDNO : IDOK;
    modal_->answered = true;
    answeredBox_ = modal_;
  }
  answered_.notify_all();
}

std::vector<FileFilter> ParseFileFilter(const std::string& filter) {
  std::vector<FileFilter> out;
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t bar; (bar = filter.find('|', start)) != std::string::npos; start = bar + 1)
    parts.push_back(filter.substr(start, bar - start));
  if (start < filter.size()) parts.push_back(filter.substr(start));
  // Parts pair up as name and patterns until an empty name; the closing "||" of the header's
  // example yields that empty part, and a trailing name without patterns is dropped.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty()) break;
    out.push_back({parts[i], parts[i + 1]});
  }
  // An empty filter still offers one choice, so front() in ExtensionToAppend always has an
  // element.
  if (out.empty()) out.push_back({"All Files (*.*)", "*.*"});
  return out;
}

std::string ExtensionToAppend(const std::string& defaultExt, const std::string& filter) {
  auto isExtension = [](const std::string& e) {
    // One to eight letters or digits: ".txt" fails on its dot and falls through to the filter.
    return !e.empty() && e.size() <= 8 &&
           std::all_of(e.begin(), e.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
  };
  if (isExtension(defaultExt)) return defaultExt;
  const std::string patterns = ParseFileFilter(filter).front().patterns;
  const std::string first = patterns.substr(0, patterns.find(';'));
  // Only the first pattern of the first filter counts; "*.*" gives none, since "*" is not an
  // extension.
  if (first.rfind("*.", 0) == 0 && isExtension(first.substr(2))) return first.substr(2);
  return {};
}
