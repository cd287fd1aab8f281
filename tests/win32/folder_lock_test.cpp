// The lock that keeps a second program off a folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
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
