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

// A window that closes answers its open box, and every later one, as closing
// the box would: nobody is there to answer them.
TEST(ShellDialogsTest, AClosedWindowAnswersEveryBox) {
  EventStream stream;
  ShellDialogs dialogs(stream, "/");
  auto shell = stream.Connect();
  stream.Next(*shell);
  std::string path;
  auto file = std::async(std::launch::async, [&] { return dialogs.FileDialog(true, "tvk", "", 0, "", &path); });
  // The box is open once the shell has been told of it.
  while (stream.Next(*shell).find("\"kind\":\"file\"") == std::string::npos) {
  }
  std::string listing;
  EXPECT_FALSE(dialogs.Listing("2", "/", &listing));  // no such box
  EXPECT_TRUE(dialogs.Listing("1", "/", &listing));
  dialogs.Stop();
  EXPECT_FALSE(file.get());
  // The closed window's answer was the box's one answer.
  const ShellDialogs::Reply late = dialogs.Answer({{"id", "1"}, {"action", "ok"}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.json, "{\"error\":\"This box has been answered.\",\"taken\":\"cancel\"}");
  EXPECT_EQ(dialogs.MessageBox("Delete?", "Corvane", MB_YESNO), IDNO);
  EXPECT_EQ(dialogs.MessageBox("Done.", "Corvane", MB_OK), IDOK);
  EXPECT_FALSE(dialogs.LastBoxSeen()) << "nobody was there to see it";
  EXPECT_FALSE(dialogs.FileDialog(false, "lmx", "", 0, "", &path));
  stream.Disconnect(*shell);
}

// The program learns whether a user answered its box or the closing window did.
TEST(ShellDialogsTest, ABoxTheClosingWindowAnsweredWasNotSeen) {
  EventStream stream;
  ShellDialogs dialogs(stream, "/");
  auto shell = stream.Connect();
  stream.Next(*shell);
  auto show = [&](const char* text) {
    auto box = std::async(std::launch::async, [&dialogs, text] { return dialogs.MessageBox(text, "Corvane", MB_OK); });
    while (stream.Next(*shell).find(text) == std::string::npos) {
    }
    return box;
  };
  auto read = show("Copied.");
  EXPECT_EQ(dialogs.Answer({{"id", "1"}, {"value", "ok"}}).status, 200);
  EXPECT_EQ(read.get(), IDOK);
  EXPECT_TRUE(dialogs.LastBoxSeen());
  auto unread = show("Error copying.");
  dialogs.Stop();
  EXPECT_EQ(unread.get(), IDOK);
  EXPECT_FALSE(dialogs.LastBoxSeen());
  stream.Disconnect(*shell);
}

}  // namespace
