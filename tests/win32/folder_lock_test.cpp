// The lock that keeps a second program off a folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "platform/win32/win32.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {

TEST(FolderLock, OneHolderAtATimeNamedInItsLockFile) {
  const fs::path dir = MakeTempDir("lock");
  {
    FolderLock first;
    // No lock file yet: none is made unless asked for.
    EXPECT_EQ(first.Lock(dir.string(), false), FolderLock::kNoLockFile);
    EXPECT_FALSE(fs::exists(dir / ".lumio.lock"));
    ASSERT_EQ(first.Lock(dir.string(), true), FolderLock::kLocked);
    first.NameHolder();
    EXPECT_EQ(ReadFileText(dir / ".lumio.lock"), std::to_string(getpid()) + "\n");

    FolderLock second;
    EXPECT_EQ(second.Lock(dir.string(), true), FolderLock::kHeld);
    EXPECT_EQ(second.holder(), getpid());
    // The lock file is one of the program's own files.
    std::string what;
    EXPECT_TRUE(IsOwnFile((dir / "./.lumio.lock").string(), &what));
  }
  // Released with its holder; the file stays.
  FolderLock again;
  EXPECT_EQ(again.Lock(dir.string(), false), FolderLock::kLocked);
  fs::remove_all(dir);
}

// A program whose window has closed marks its lock so; a start meanwhile waits for it
// to end, as long as its pause allows, instead of taking it for a running one.
TEST(FolderLock, AStartWaitsForAHolderThatIsClosing) {
  const fs::path dir = MakeTempDir("lockclosing");
  auto first = std::make_unique<FolderLock>();
  ASSERT_EQ(first->Lock(dir.string(), true), FolderLock::kLocked);
  first->NameHolder();
  const std::string named = std::to_string(getpid()) + "\n";
  FolderLock second;
  int pauses = 0;
  struct Case {
    const char* what;
    bool closing;
    std::function<bool()> pause;
    FolderLock::Result result;
    int pauses;
    bool saysClosing;  // when still held at the end
  };
  const Case cases[] = {
      {"running: refused at once", false, [&] { return ++pauses < 10; }, FolderLock::kHeld, 0, false},
      {"closing, not ended within the wait", true, [&] { return ++pauses < 3; }, FolderLock::kHeld, 3, true},
      {"its window came back", true,
       [&] {
         if (++pauses == 2) first->MarkClosing(false);
         return true;
       },
       FolderLock::kHeld, 2, false},
      {"ended while the start waited", true,
       [&] {
         if (++pauses == 2) first.reset();
         return true;
       },
       FolderLock::kLocked, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    first->MarkClosing(c.closing);
    EXPECT_EQ(ReadFileText(dir / ".lumio.lock"), named + (c.closing ? "closing\n" : ""));
    pauses = 0;
    EXPECT_EQ(second.Lock(dir.string(), false, c.pause), c.result);
    EXPECT_EQ(pauses, c.pauses);
    if (c.result == FolderLock::kHeld) {
      EXPECT_EQ(second.holder(), getpid());
      EXPECT_EQ(second.holderClosing(), c.saysClosing);
    }
  }
  fs::remove_all(dir);
}

// A start waits 10 s in all for Lumios that are closing (a window's grace and
// the time to end), however many of its folders they hold.
TEST(FolderLock, TheClosingWaitLastsTenSecondsForAllFoldersOfAStart) {
  const fs::path dirs[] = {MakeTempDir("lockwait1"), MakeTempDir("lockwait2")};
  FolderLock holders[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(holders[i].Lock(dirs[i].string(), true), FolderLock::kLocked);
    holders[i].NameHolder();
    holders[i].MarkClosing(true);
  }
  std::chrono::milliseconds slept{0};
  const std::function<bool()> wait = FolderLock::ClosingWait([&](std::chrono::milliseconds d) { slept += d; });
  FolderLock first, second;
  EXPECT_EQ(first.Lock(dirs[0].string(), false, wait), FolderLock::kHeld);
  EXPECT_TRUE(first.holderClosing());
  EXPECT_EQ(slept, std::chrono::seconds(10));
  EXPECT_EQ(second.Lock(dirs[1].string(), false, wait), FolderLock::kHeld);
  EXPECT_EQ(slept, std::chrono::seconds(10));
  for (const fs::path& dir : dirs) fs::remove_all(dir);
}

TEST(FolderLock, NeverWritesThroughALink) {
  const fs::path dir = MakeTempDir("locklink");
  std::ofstream(dir / "notes.txt") << "mine";
  fs::create_symlink("notes.txt", dir / ".lumio.lock");
  FolderLock lock;
  EXPECT_EQ(lock.Lock(dir.string(), true), FolderLock::kNotALockFile);
  EXPECT_EQ(ReadFileText(dir / "notes.txt"), "mine");
  fs::remove_all(dir);
}

}  // namespace
