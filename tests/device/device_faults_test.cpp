// Faults aimed at the N-th command of a given code, and their written form.
#include <gtest/gtest.h>

#include "device_commands.h"
#include "virtual_device_fixture.h"
#include "view_fixture.h"

namespace {

using namespace host;

using DeviceFaultTest = VirtualDeviceFixture;

TEST_F(DeviceFaultTest, EachKindHitsOnlyTheCommandItIsAimedAt) {
  ASSERT_EQ(CreateDir("SAVE"), 0u);
  VirtualDevice& d = rig.device();

  // The second card status answers 7; the first and third are the card's.
  d.AimFault({DeviceFaultKind::kStatus, CMD_CARD_STATUS, 2, 7});
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  CardDirEntry first{};
  EXPECT_EQ(FindFirst("", &first), 0u) << "other codes do not count";
  EXPECT_EQ(CardStatus(), 7u);
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);

  // Another status word on a command that is not the card status: the create "fails".
  d.AimFault({DeviceFaultKind::kStatus, CMD_CREATE_DIR, 1, 0xFFFFFFFF});
  EXPECT_EQ(CreateDir("OTHER"), 0xFFFFFFFFu) << "the closing sum still matches";

  // A spoiled sum on the first find-next only.
  d.AimFault({DeviceFaultKind::kSpoilSum, CMD_FIND_NEXT, 1});
  Command(CMD_FIND_FIRST, Field("", 64));
  CardDirEntry e{};
  EXPECT_EQ(EntryReply(&e), 0u);
  Command(CMD_FIND_NEXT);
  ReceiveLong();
  ReceiveBlock(sizeof e);
  EXPECT_EQ(VerifyReceiveChecksum(), 1);
  EXPECT_EQ(FindNext(&e), 0xFFFFFFFDu);

  // A refused verdict on the second create: the first is carried out, the second not.
  d.AimFault({DeviceFaultKind::kSpoilVerdict, CMD_CREATE_DIR, 2});
  EXPECT_EQ(CreateDir("FIRST"), 0u);
  SendCommand(CMD_CREATE_DIR);
  std::vector<BYTE> name = Field("SECOND", 32);
  SendBlock(name.data(), name.size());
  EXPECT_NE(EndSend(), 0);
  EXPECT_EQ(StatusReply(), 0xFFFFFFFFu);
  EXPECT_EQ(Names(List("")), (std::vector<std::string>{"SAVE", "OTHER", "FIRST"}));

  // A find reply cut short: the host reads stale bytes and a wrong sum (the sum only
  // covers the last 32 bytes, so the cut falls among them).
  d.AimFault({DeviceFaultKind::kShortTransfer, CMD_FIND_FIRST, 1, 90});
  Command(CMD_FIND_FIRST, Field("", 64));
  ReceiveLong();
  ReceiveBlock(sizeof e);
  EXPECT_EQ(VerifyReceiveChecksum(), 1);
  EXPECT_EQ(FindFirst("", &e), 0u);

  // Silence at the third card status: the device does not answer it, nor anything after.
  bool silenced = false;
  d.OnSilenced([&] { silenced = true; });
  d.AimFault({DeviceFaultKind::kStopAnswering, CMD_CARD_STATUS, 3});
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
  SendCommand(CMD_CARD_STATUS);
  EndSend();
  EXPECT_EQ(g_bCommError, 1);
  EXPECT_TRUE(silenced);
  EXPECT_FALSE(d.Answering());
  d.StopAnswering(false);
  g_bCommError = 0;
  EXPECT_EQ(CardStatus(), CARD_STATUS_CARD);
}

TEST(DeviceFaultText, ParsesEachKindAndRefusesOtherText) {
  struct Case {
    const char* text;
    DeviceFaultKind kind;
    uint8_t code;
    uint32_t nth;
    uint32_t value;
  };
  const Case good[] = {
      {"silent", DeviceFaultKind::kStopAnswering, 0, 1, 0},
      {"card-status=1", DeviceFaultKind::kStatus, CMD_CARD_STATUS, 1, 1},
      {"status=0x80000000@2#3", DeviceFaultKind::kStatus, 2, 3, 0x80000000},
      {"spoil-verdict@18#2", DeviceFaultKind::kSpoilVerdict, 18, 2, 0},
      {"spoil-sum@5", DeviceFaultKind::kSpoilSum, 5, 1, 0},
      {"short=90@3#1", DeviceFaultKind::kShortTransfer, 3, 1, 90},
      {"silent@5#4", DeviceFaultKind::kStopAnswering, 5, 4, 0},
      {"slow=20000@5#3", DeviceFaultKind::kSlow, 5, 3, 20000},
  };
  for (const Case& c : good) {
    std::vector<DeviceFault> faults;
    ASSERT_TRUE(ParseDeviceFaults(c.text, &faults)) << c.text;
    ASSERT_EQ(faults.size(), 1u) << c.text;
    EXPECT_EQ(faults[0].kind, c.kind) << c.text;
    EXPECT_EQ(faults[0].code, c.code) << c.text;
    EXPECT_EQ(faults[0].nth, c.nth) << c.text;
    EXPECT_EQ(faults[0].value, c.value) << c.text;
  }
  std::vector<DeviceFault> faults;
  ASSERT_TRUE(ParseDeviceFaults("spoil-sum@5#2,status=1@9", &faults));
  EXPECT_EQ(faults.size(), 2u);
  // A card swapped in before the second add.
  std::vector<DeviceFault> swaps;
  ASSERT_TRUE(ParseDeviceFaults("card-swapped@11#2", &swaps));
  ASSERT_EQ(swaps.size(), 1u);
  EXPECT_EQ(swaps[0].kind, DeviceFaultKind::kCardSwapped);
  EXPECT_EQ(swaps[0].code, CMD_ADD_FILE);
  EXPECT_EQ(swaps[0].nth, 2u);
  for (const char* bad : {"", "loud", "silent=1", "status", "short=x", "spoil-sum@0", "spoil-sum@256",
                          "spoil-sum@5#0", "spoil-sum@5#", "status=-1", "spoil-sum,", "spoil-sum@5#2x",
                          "card-swapped=other.ps2@11", "slow@5"}) {
    std::vector<DeviceFault> none;
    EXPECT_FALSE(ParseDeviceFaults(bad, &none)) << bad;
    EXPECT_TRUE(none.empty()) << bad;
  }
}

}  // namespace
