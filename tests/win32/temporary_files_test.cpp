// The temporaries of the atomic writer: names that are never another file,
// the modes of the files they become, and what a crash leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/win32/win32.h"
#include "view_fixture.h"

namespace fs = std::filesystem;

namespace {

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& f : fs::directory_iterator(dir)) names.insert(f.path().filename());
  return names;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(TemporaryFiles, NeverTakeTheNameOfAnotherFile) {
  const fs::path dir = MakeTempDir("temps");
  const std::string path = (dir / "mine.lmx").string();
  // Files a user may keep beside ours, under the names older versions wrote to.
  for (const char* other : {"mine.lmx2", "mine.lmx.tmp", "mine.lmx.ABC123"}) std::ofstream(dir / other) << other;
  const BYTE data[] = {1, 2, 3};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(WriteFileAtomically(path, data, sizeof data));
  EXPECT_EQ(Names(dir), (std::set<std::string>{"mine.lmx", "mine.lmx2", "mine.lmx.tmp", "mine.lmx.ABC123"}));
  EXPECT_EQ(ReadFileText(dir / "mine.lmx2"), "mine.lmx2");
  EXPECT_EQ(ReadFileText(dir / "mine.lmx.ABC123"), "mine.lmx.ABC123");

  // A temporary is a new file of its own, removed when it is not committed.
  std::string temp;
  FILE* f = CreateTemporaryBeside(path, &temp);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(fs::path(temp).parent_path(), dir);
  EXPECT_EQ(Names(dir).count(fs::path(temp).filename()), 1u);
  EXPECT_FALSE(CommitTemporary(f, temp, path, false));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(fs::file_size(path), 3u);
  fs::remove_all(dir);
}

TEST(TemporaryFiles, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
  const fs::path dir = MakeTempDir("modes");
  const BYTE data[] = {7};
  const mode_t old = umask(077);
  ASSERT_TRUE(WriteFileAtomically((dir / "private.db").string(), data, 1));
  umask(022);
  ASSERT_TRUE(WriteFileAtomically((dir / "shared.db").string(), data, 1));
  umask(002);
  ASSERT_TRUE(WriteFileAtomically((dir / "group.db").string(), data, 1));
  EXPECT_EQ(ModeOf(dir / "private.db"), 0600u);
  EXPECT_EQ(ModeOf(dir / "shared.db"), 0644u);
  EXPECT_EQ(ModeOf(dir / "group.db"), 0664u);

  // Replacing keeps the mode the user gave the file, whatever the umask.
  chmod((dir / "shared.db").c_str(), 0640);
  umask(077);
  ASSERT_TRUE(WriteFileAtomically((dir / "shared.db").string(), data, 1));
  EXPECT_EQ(ModeOf(dir / "shared.db"), 0640u);
  umask(old);
  fs::remove_all(dir);
}

TEST(TemporaryFiles, LeftoversOfACrashAreRemovedAndNothingElse) {
  const fs::path dir = MakeTempDir("leftovers");
  std::string temp;
  FILE* f = CreateTemporaryBeside((dir / "codes.bin").string(), &temp);
  ASSERT_NE(f, nullptr);
  std::fclose(f);  // the program ends here, as in a crash
  // Only our own temporaries' names go: a name of six letters and digits after the
  // file's is the user's (a backup, a copy), whatever it looks like.
  const std::set<std::string> kept = {"codes.bin", "codes.bin2", "codes.bin.bak", "codes.bin.ABCDEFG", "card.ps2",
                                      "other.XYZ123", ".codes.bin.lumio-AB", "card.ps2.journal",
                                      "card.ps2.backup", "codes.bin.BEFORE", "card.ps2.202412",
                                      "codes.bin.Xy12Zq", "card.ps2.a1B2c3"};
  for (const std::string& name : kept) std::ofstream(dir / name) << name;
  fs::create_directory(dir / ".card.ps2.lumio-DIR123");  // not a file: left alone

  RemoveLeftoverTemporaries(dir.string(), "codes.bin");
  RemoveLeftoverTemporaries(dir.string(), "card.ps2");
  std::set<std::string> expected = kept;
  expected.insert(".card.ps2.lumio-DIR123");
  EXPECT_EQ(Names(dir), expected);
  fs::remove_all(dir);
}

}  // namespace
