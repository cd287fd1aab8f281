// The channel's transport: bytes keep their order through transfers larger than
// its rings in both directions, on one CPU and on all of them; bytes that no
// answer follows still reach a sleeping emulator; a stop frees a full ring.
#include <gtest/gtest.h>

#include <memory>

#include "cpu_pin.h"
#include "emulator_test_util.h"

namespace {

// Bytes that do not repeat with any power-of-two period a ring could have.
std::vector<BYTE> Bytes(size_t n, int seed) {
  std::vector<BYTE> v(n);
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (BYTE& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<BYTE>(x);
  }
  return v;
}

// Runs the test thread, and the emulator thread it starts, on one CPU (cpus 1) or on
// all the test was given (cpus 0).
class EmulatorTransportTest : public CardImageTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    CardImageTest::SetUp();
    pin_ = std::make_unique<CpuPin>(GetParam());
    if (GetParam() == 1) {
      ASSERT_EQ(pin_->cpus(), 1);
    }
    FormatImage();
    ASSERT_EQ(McCreateDir("SAVE"), 0);
    save_ = Lookup("SAVE");
    StartEmulator();
    peer.Code(CMD_CARD_STATUS);
    ASSERT_EQ(peer.GetLong(), 0u);
  }
  void TearDown() override {
    CardImageTest::TearDown();
    pin_.reset();
  }

  // CMD_ADD_FILE of data into SAVE: the arguments handed over as one block.
  void AddFile(const char* name, const std::vector<BYTE>& data) {
    char field[32] = {};
    std::strncpy(field, name, 31);
    const uint32_t size = static_cast<uint32_t>(data.size());
    std::vector<BYTE> args(reinterpret_cast<const BYTE*>(&save_), reinterpret_cast<const BYTE*>(&save_) + 96);
    args.insert(args.end(), field, field + 32);
    for (int s = 24; s >= 0; s -= 8) args.push_back(static_cast<BYTE>(size >> s));
    args.insert(args.end(), data.begin(), data.end());
    uint32_t sum = 0;
    for (BYTE b : args) sum = sum * 2 + b;
    peer.Code(CMD_ADD_FILE);
    ASSERT_TRUE(EmulatorPeerPutBlock(args.data(), args.size()));
    peer.PutRawLong(sum);
    ASSERT_EQ(peer.GetRawLong(), 0u) << "verdict";
    EXPECT_EQ(peer.GetLong(), 0u) << "status";
    EXPECT_EQ(peer.Close(), peer.recvSum());
  }
  CardDirEntry FindInSave(const char* file) {
    char field[64] = "SAVE";
    peer.Code(CMD_FIND_FIRST);
    peer.PutBlock(field, sizeof field);
    EXPECT_EQ(peer.Check(), 0u);
    CardDirEntry e{};
    for (uint32_t status = peer.GetLong();; status = peer.GetLong()) {
      std::vector<BYTE> bytes = peer.GetBlock(96);
      std::memcpy(&e, bytes.data(), 96);
      EXPECT_EQ(peer.Close(), peer.recvSum());
      if (status != 0 || std::strcmp(e.name, file) == 0) break;
      peer.Code(CMD_FIND_NEXT);
    }
    EXPECT_STREQ(e.name, file);
    return e;
  }
  void StartRead(const CardDirEntry& e) {
    peer.Code(CMD_READ_FILE);
    peer.PutBlock(&e, sizeof e);
    ASSERT_EQ(peer.Check(), 0u);
  }

  EmulatorPeer peer;
  CardDirEntry save_{};
  std::unique_ptr<CpuPin> pin_;
};

TEST_P(EmulatorTransportTest, LargeTransfersKeepTheirOrderBothWays) {
  const std::vector<BYTE> data = Bytes(200001, GetParam());
  AddFile("big", data);
  CardDirEntry e = FindInSave("big");
  ASSERT_EQ(e.length, data.size());

  // Read back byte by byte, then in blocks of odd sizes that straddle the rings' ends.
  StartRead(e);
  EXPECT_EQ(peer.GetBlock(e.length), data);
  EXPECT_EQ(peer.Close(), peer.recvSum());

  StartRead(e);
  std::vector<BYTE> back(e.length);
  for (size_t at = 0, piece = 1; at < back.size(); at += piece, piece = piece * 3 % 40009 + 1) {
    piece = std::min(piece, back.size() - at);
    ASSERT_TRUE(EmulatorPeerGetBlock(back.data() + at, piece));
  }
  uint32_t sum = 0;
  for (BYTE b : back) sum = sum * 2 + b;
  EXPECT_EQ(back, data);
  EXPECT_EQ(peer.GetRawLong(), sum);
  peer.PutRawLong(0);
}

TEST_P(EmulatorTransportTest, ShortExchangesInARowEachGetTheirAnswer) {
  for (int i = 0; i < 2000; ++i) {
    peer.Code(CMD_PROBE);
    ASSERT_EQ(peer.Check(), 0u) << i;
    ASSERT_EQ(peer.GetLong(), 1u) << i;
    ASSERT_EQ(peer.Close(), peer.recvSum()) << i;
  }
}

TEST_P(EmulatorTransportTest, BytesNoAnswerFollowsReachTheEmulatorWhenThePeerWaitsForIt) {
  uint32_t before = EmulatorCommandsDone();
  ASSERT_TRUE(EmulatorPeerPut(7));  // no handler, no answer
  EmulatorWaitCommandsDone(before + 1);
  EXPECT_EQ(EmulatorCommandsDone(), before + 1);

  // A write's work comes after its verdict: the card holds the data once the command is done.
  const std::vector<BYTE> data = Bytes(3000, 5), other = Bytes(3000, 6);
  AddFile("file", data);
  CardDirEntry e = FindInSave("file");
  before = EmulatorCommandsDone();
  peer.Code(CMD_WRITE_FILE);
  peer.PutBlock(&e, sizeof e);
  peer.PutBlock(other.data(), other.size());
  ASSERT_EQ(peer.Check(), 0u);
  EmulatorWaitCommandsDone(before + 1);
  std::vector<BYTE> onCard;
  ASSERT_EQ(McReadFileData(e, &onCard), 0);
  EXPECT_EQ(onCard, other);
}

TEST_P(EmulatorTransportTest, StopEndsAReplyThePeerDoesNotTake) {
  AddFile("big", Bytes(150000, 7));
  StartRead(FindInSave("big"));
  BYTE b;
  ASSERT_TRUE(EmulatorPeerGet(&b));
  StopEmulator();  // the emulator waits for room in a full ring
  EXPECT_FALSE(EmulatorRunning());
  EXPECT_FALSE(EmulatorPeerGet(&b));
  EXPECT_FALSE(EmulatorPeerPutBlock(&b, 1));
}

INSTANTIATE_TEST_SUITE_P(Cpus, EmulatorTransportTest, ::testing::Values(1, 0),
                         [](const auto& info) { return info.param == 1 ? "OneCpu" : "AllCpus"; });

}  // namespace
