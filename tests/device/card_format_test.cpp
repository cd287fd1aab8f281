// Format replaces only the card the device has open, the one the host was told of.
// Another card put in before the format or while the fresh image is written, moved
// in or copied over in place, stays as it was, and so does the card taken out; the
// format answers that the card changed. A file system that cannot exchange two
// files gets the same, from a look at the card right before the rename.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "device_commands.h"
#include "emulator/emulator.h"
#include "view_fixture.h"
#include "virtual_device_fixture.h"

namespace fs = std::filesystem;

namespace {

// Set by a test: the format's exchange of its fresh image with the card fails as on a
// file system that cannot exchange files (the cards that the faults trade still do).
bool s_noExchange = false;

}  // namespace

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (s_noExchange && (flags & RENAME_EXCHANGE) && std::strstr(from, ".lumio-")) {
    errno = EINVAL;
    return -1;
  }
  return static_cast<int>(syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}

namespace {

using namespace host;

class CardFormatTest : public VirtualDeviceFixture {
 protected:
  void TearDown() override {
    s_noExchange = false;
    VirtualDeviceFixture::TearDown();
  }

  std::string OtherPath() const { return (rig.dir / kOtherCardName).string(); }

  // Card A in the port, told to the host, and card B beside it.
  void PutCards() {
    rig.Stop();
    a_ = CardMadeOnce("format: in the port", [](const std::string& path) {
      CardImageBuilder(path).AddSave("BASLUS-1").AddFile("BASLUS-1", "data", Pattern(3000, 4));
    });
    b_ = CardMadeOnce("format: the other", [](const std::string& path) {
      CardImageBuilder(path).AddSave("BESLES-2", CardStamp{2004, 1, 2, 3, 4, 5}).AddFile("BESLES-2", "OTHER",
                                                                                          Pattern(3000, 9));
    });
    PutCardImage(rig.CardPath(), a_);
    PutCardImage(OtherPath(), b_);
    rig.Start();
    ASSERT_EQ(CardStatus(), CARD_STATUS_CARD);
  }

  uint32_t FormatCard() {
    const uint32_t status = Format(FormatPayload());
    EXPECT_EQ(VerifyReceiveChecksum(), 0);
    return status;
  }

  // Temporaries beside the card (a fresh image, or the card it replaced).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(rig.dir))
      if (e.path().filename().string().starts_with(".card.ps2")) names.push_back(e.path().filename());
    return names;
  }

  std::vector<BYTE> a_, b_;
};

TEST_F(CardFormatTest, AFormatTakesOnlyTheCardTheHostWasToldOf) {
  const struct {
    const char* what;
    DeviceFaultKind kind;
    uint32_t moment;
  } cases[] = {
      {"B moved in before the format", DeviceFaultKind::kCardSwapped, kBeforeTheCommand},
      {"B copied over A before the format", DeviceFaultKind::kCardRewritten, kBeforeTheCommand},
      {"B moved in while the fresh image is written", DeviceFaultKind::kCardSwapped, kWhileItRuns},
      {"B copied over A while the fresh image is written", DeviceFaultKind::kCardRewritten, kWhileItRuns},
  };
  for (bool exchange : {true, false})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (exchange ? "" : ", on a file system that cannot exchange"));
      PutCards();
      s_noExchange = !exchange;
      rig.device().AimFault({c.kind, CMD_FORMAT, 1, c.moment});
      EXPECT_EQ(FormatCard(), CARD_STATUS_CHANGED);
      CardDirEntry e{};
      EXPECT_EQ(FindFirst("", &e), CARD_STATUS_CHANGED) << "until the host asks for the card status";
      EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
      EXPECT_EQ(Names(List("")), std::vector<std::string>{"BESLES-2"});
      rig.Stop();
      EXPECT_EQ(ReadFileBytes(rig.CardPath()), b_);
      // The card taken out lies where B was, as it was; one copied over is B's copy.
      EXPECT_EQ(ReadFileBytes(OtherPath()), c.kind == DeviceFaultKind::kCardSwapped ? a_ : b_);
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
      s_noExchange = false;
      rig.Start();
    }
}

TEST_F(CardFormatTest, AFormatOfTheCardInThePortLeavesOnlyTheFreshCard) {
  for (bool exchange : {true, false}) {
    SCOPED_TRACE(exchange ? "exchanged" : "renamed over, on a file system that cannot exchange");
    PutCards();
    s_noExchange = !exchange;
    EXPECT_EQ(FormatCard(), 0u);
    EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
    EXPECT_TRUE(List("").empty());
    EXPECT_EQ(CreateDir("BASLUS-3"), 0u) << "the fresh card is the device's card";
    rig.Stop();
    EXPECT_EQ(CardImageBuilder(rig.CardPath(), false).List(), std::vector<std::string>{"BASLUS-3"});
    EXPECT_EQ(ReadFileBytes(OtherPath()), b_);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    s_noExchange = false;
    rig.Start();
  }
}

}  // namespace
