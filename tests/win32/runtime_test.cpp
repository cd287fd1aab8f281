#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/win32/win32.h"
#include "view_fixture.h"

namespace {

TEST(WriteFileAtomically, ReplacesTheFileWholeOrNotAtAll) {
  std::filesystem::path dir = MakeTempDir("atomic");
  std::string path = (dir / "f.tvk").string();
  const BYTE first[] = {1, 2, 3};
  ASSERT_TRUE(WriteFileAtomically(path, first, sizeof first));
  std::ofstream(path + ".tmp") << "someone else's";
  const BYTE second[] = {4};
  ASSERT_TRUE(WriteFileAtomically(path, second, sizeof second));
  EXPECT_EQ(std::filesystem::file_size(path), 1u);
  EXPECT_EQ(std::filesystem::file_size(path + ".tmp"), 14u);  // left alone
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
  // A writer that fails leaves the old file and no temporary behind.
  EXPECT_FALSE(WriteFileAtomically(path, [](FILE* f) { return std::fputc('x', f) != EOF && false; }));
  EXPECT_EQ(std::filesystem::file_size(path), 1u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
  // A folder that does not exist: nothing is written.
  EXPECT_FALSE(WriteFileAtomically((dir / "no/f.tvk").string(), first, sizeof first));
  std::filesystem::remove_all(dir);
}

}  // namespace
