#include "platform/framework/shell_dialogs.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/framework/event_stream.h"

namespace {

TEST(FileDialogExtensionTest, TypedNamesGetARealExtension) {
  struct Case {
    const char* defaultExt;
    const char* filter;
    const char* expected;
  } cases[] = {
      {"lmx", "", "lmx"},
      // The program hands its filter's name where the extension belongs.
      {"Lumio FIles", "Lumio Files (*.lmx)|*.lmx|", "lmx"},
      {"Tarrow Code Files", "Tarrow Code Files (*.tvk)|*.tvk|", "tvk"},
      {"", "All (*.*)|*.*|", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionToAppend(c.defaultExt, c.filter), c.expected) << c.defaultExt;
}

// A window that closes answers its open box as closing the box would.
TEST(ShellDialogsTest, AClosedWindowAnswersTheOpenBox) {
  EventStream stream;
  ShellDialogs dialogs(stream, "/");
  auto shell = stream.Connect();
  stream.Next(*shell);
  struct Case {
    UINT type;
    int answer;
  } cases[] = {{MB_YESNO, IDNO}, {MB_OK, IDOK}};
  for (const Case& c : cases) {
    auto answer = std::async(std::launch::async, [&] { return dialogs.MessageBox("Delete?", "Corvane", c.type); });
    // The box is open once the shell has been told of it.
    while (stream.Next(*shell).find("\"t\":\"modal\"") == std::string::npos) {
    }
    dialogs.CloseOpen();
    EXPECT_EQ(answer.get(), c.answer);
  }
  std::string path;
  auto file = std::async(std::launch::async, [&] { return dialogs.FileDialog(true, "tvk", "", 0, "", &path); });
  while (stream.Next(*shell).find("\"kind\":\"file\"") == std::string::npos) {
  }
  std::string listing;
  EXPECT_FALSE(dialogs.Listing("1", "/", &listing));  // an earlier box's id
  EXPECT_TRUE(dialogs.Listing("3", "/", &listing));
  dialogs.CloseOpen();
  EXPECT_FALSE(file.get());
  // The window's answer was the box's one answer.
  const ShellDialogs::Reply late = dialogs.Answer({{"id", "3"}, {"action", "ok"}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.json, "{\"error\":\"This box has been answered.\",\"taken\":\"cancel\"}");
  stream.Disconnect(*shell);
}

}  // namespace
