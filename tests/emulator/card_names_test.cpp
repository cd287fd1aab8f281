#include <gtest/gtest.h>

#include "emulator_test_util.h"

namespace {

class CardNamesTest : public CardImageTest {
 protected:
  void SetUp() override {
    CardImageTest::SetUp();
    FormatImage();
  }
};

// A save or file that its name cannot find again (an empty name lists the root,
// and so does a folder name that starts with a blank or a byte above 0x7F; "."
// and ".." are the folder's own entries; a second save of a name is never found)
// would hold data nobody can reach: such names are refused.
TEST_F(CardNamesTest, NamesThatCannotFindTheEntryAgainAreRefused) {
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  CardDirEntry save = Lookup("SAVE");
  const std::vector<BYTE> before = ImageBytes();
  for (const char* name : {"", ".", "..", "SAVE", " SAVE", "\xDC" "SAVE"}) EXPECT_EQ(McCreateDir(name), -2) << "save \"" << name << "\"";
  for (const char* name : {"", ".", ".."}) {
    const BYTE data[10] = {1, 2, 3};
    EXPECT_EQ(McAddFile(&save, name, data, sizeof data), -2) << "file \"" << name << "\"";
  }
  EXPECT_TRUE(ImageBytes() == before) << "the image changed";
}

}  // namespace
