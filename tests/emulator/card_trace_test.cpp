// The emulator's trace of adding a file names the directory length it was sent;
// the place of the file comes from the card's own count all the same.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator_test_util.h"

namespace {

TEST_F(CardImageTest, AddFileTracesTheLengthOfTheParentItWasSent) {
  FormatImage();
  ASSERT_EQ(McCreateDir("SAVE"), 0);
  const CardDirEntry parent = Lookup("SAVE");
  BYTE data[10] = {};
  testing::internal::CaptureStdout();
  for (const char* name : {"a", "b"}) {
    CardDirEntry copy = parent;  // the host sends the same copy with every file
    ASSERT_EQ(McAddFile(&copy, name, data, sizeof data), 0);
  }
  const std::string trace = testing::internal::GetCapturedStdout();
  std::vector<std::string> lengths;
  for (size_t at = 0; (at = trace.find("+++ DIR len ", at)) != std::string::npos; ++at)
    lengths.push_back(trace.substr(at, trace.find('\n', at) - at));
  EXPECT_EQ(lengths, (std::vector<std::string>{"+++ DIR len 2", "+++ DIR len 2"})) << trace;
  EXPECT_EQ(Lookup("SAVE").length, 4u);
}

}  // namespace
