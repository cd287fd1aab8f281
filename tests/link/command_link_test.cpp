/*
 * Drives the command link through a ScriptedPipe that records each write and serves queued
 * verdicts and replies. It checks framing, checksums, blocking and error handling. A command is
 * staged as the 8 g_cmdPreamble bytes plus one code byte, and argument bytes follow it. EndSend
 * appends the 4-byte big-endian sum, writes in LINK_BLOCK_SIZE blocks and then reads a verdict.
 * Replies are read afterwards with ReceiveByte and ReceiveLong and end with VerifyReceiveChecksum.
 * The link keeps its state in globals, so the fixture resets all module state before and after
 * each test.
 */
#include <gtest/gtest.h>

#include <vector>

#include "link/link.h"
#include "scripted_pipe.h"
#include "view_fixture.h"

namespace {

class CommandLinkTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAllModuleState(); }
  void TearDown() override { ResetAllModuleState(); }
};

// Builds the bytes a command starts with: the 8 preamble bytes, then the code. The expected send
// sum below is computed over these bytes.
std::vector<uint8_t> Preamble(BYTE code) {
  std::vector<uint8_t> v(g_cmdPreamble, g_cmdPreamble + 8);
  v.push_back(code);
  return v;
}

TEST_F(CommandLinkTest, ChecksumRule) {
  ScriptedPipe pipe;
  SendCommand(CMD_CARD_STATUS);
  // Clearing the sums after SendCommand leaves only the three letters in the sum. The expected
  // 0x2AB matches doubling the sum and adding each byte: 0x61, then 0xC2+0x62=0x124, then
  // 0x248+0x63=0x2AB.
  ResetChecksums();
  for (char c : std::string("abc")) SendByte(static_cast<BYTE>(c));
  EXPECT_EQ(g_sendSum, 0x000002ABu);

  // A byte 33 positions before the end has shifted out of the 32 bits.
  ResetChecksums();
  SendByte(0xFF);
  for (int i = 0; i < 32; ++i) SendByte(0);
  EXPECT_EQ(g_sendSum, 0u);
}

TEST_F(CommandLinkTest, CommandWithoutArgumentsIsOneWriteOf13Bytes) {
  ScriptedPipe pipe;
  pipe.QueueVerdict(0);
  SendCommand(CMD_CARD_STATUS);
  // SendCommand stages 9 bytes: the preamble plus the code.
  EXPECT_EQ(g_sendPos, 9);
  EXPECT_EQ(g_lastCommand, CMD_CARD_STATUS);
  // The one write holds the 9 staged bytes and the 4 sum bytes, 13 in all. EndSend returns the
  // queued verdict 0 after a single read.
  EXPECT_EQ(EndSend(), 0);
  ASSERT_EQ(pipe.writes.size(), 1u);
  std::vector<uint8_t> expected = Preamble(CMD_CARD_STATUS);
  for (uint8_t b : ScriptedPipe::BigEndian(ScriptedPipe::Sum(expected))) expected.push_back(b);
  EXPECT_EQ(pipe.writes[0], expected);
  EXPECT_EQ(pipe.reads, 1);
  // After the verdict read the receive position sits at the block end, so the first receive starts
  // a fresh read.
  EXPECT_EQ(g_recvPos, LINK_BLOCK_SIZE);
}

TEST_F(CommandLinkTest, CodeListUploadLeavesIn32FullWritesAndOneOf13) {
  ScriptedPipe pipe;
  pipe.QueueVerdict(0);
  SendCommand(CMD_WRITE_CODE_LIST);
  // 9 staged bytes plus 131072 argument bytes plus 4 sum bytes make 131085. That is 32 writes of
  // 4096 bytes (131072), leaving 13 bytes for the last write.
  for (int i = 0; i < 131072; ++i) SendByte(static_cast<BYTE>(i));
  EndSend();
  ASSERT_EQ(pipe.writes.size(), 33u);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(pipe.writes[i].size(), 4096u) << i;
  EXPECT_EQ(pipe.writes[32].size(), 13u);
  EXPECT_TRUE(std::equal(g_cmdPreamble, g_cmdPreamble + 8, pipe.writes[0].begin()));
}

TEST_F(CommandLinkTest, MessageEndingOnBlockBoundary) {
  {
    // The staged bytes reach 4096 exactly: that block leaves, EndSend writes only the sum.
    ScriptedPipe pipe;
    pipe.QueueVerdict(0);
    SendCommand(CMD_ADD_FILE);
    for (int i = 0; i < 4096 - 9; ++i) SendByte(1);
    ASSERT_EQ(pipe.writes.size(), 1u);
    EndSend();
    ASSERT_EQ(pipe.writes.size(), 2u);
    EXPECT_EQ(pipe.writes[1].size(), 4u);
  }
  {
    // The fourth sum byte fills the block: the last write is empty.
    ScriptedPipe pipe;
    pipe.QueueVerdict(0);
    SendCommand(CMD_ADD_FILE);
    for (int i = 0; i < 4096 - 9 - 4; ++i) SendByte(1);
    EndSend();
    ASSERT_EQ(pipe.writes.size(), 2u);
    EXPECT_EQ(pipe.writes[0].size(), 4096u);
    EXPECT_EQ(pipe.writes[1].size(), 0u);
  }
}

TEST_F(CommandLinkTest, ReplyIsReadFromAFreshBlockAndVerified) {
  ScriptedPipe pipe;
  // A verdict transfer longer than 4 bytes: the rest is ignored.
  pipe.QueueRead({0, 0, 0, 0, 9, 9, 9, 9});
  pipe.QueueReply({0x12, 0x34, 0x56, 0x78, 0xAB});
  SendCommand(CMD_CARD_INFO);
  EXPECT_EQ(EndSend(), 0);
  // ReceiveLong reads big-endian: the bytes 12 34 56 78 give 0x12345678.
  EXPECT_EQ(ReceiveLong(), 0x12345678u);
  EXPECT_EQ(ReceiveByte(), 0xAB);
  EXPECT_EQ(VerifyReceiveChecksum(), 0);

  pipe.QueueVerdict(7);
  pipe.QueueReply({1, 2, 3}, /*spoilSum=*/true);
  SendCommand(CMD_CARD_INFO);
  // EndSend returns the verdict value, here 7, and the reply can still be read.
  EXPECT_EQ(EndSend(), 7);
  ReceiveByte();
  ReceiveByte();
  ReceiveByte();
  // A spoilt sum makes VerifyReceiveChecksum return 1 instead of 0.
  EXPECT_EQ(VerifyReceiveChecksum(), 1);
}

TEST_F(CommandLinkTest, CodeListReplySpansThirtyThreeTransfers) {
  ScriptedPipe pipe;
  pipe.QueueVerdict(0);
  std::vector<uint8_t> image(131072);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  pipe.QueueReply(image);
  SendCommand(CMD_READ_CODE_LIST);
  EndSend();
  bool same = true;
  for (size_t i = 0; i < image.size(); ++i) same &= ReceiveByte() == image[i];
  EXPECT_TRUE(same);
  EXPECT_EQ(VerifyReceiveChecksum(), 0);
  // 131072 image bytes plus 4 sum bytes fill 32 blocks and 4 bytes of a 33rd. So 33 reply reads
  // follow the one verdict read.
  EXPECT_EQ(pipe.reads, 1 + 33);
}

TEST_F(CommandLinkTest, AfterAGiveUpEveryReceiveReturnsZeroWithoutIo) {
  ScriptedPipe pipe;  // nothing queued: the verdict read gives up
  SendCommand(CMD_CARD_STATUS);
  // With nothing queued, EndSend still returns 0 but sets g_bCommError, so a 0 verdict alone does
  // not show success.
  EXPECT_EQ(EndSend(), 0);
  EXPECT_EQ(g_bCommError, 1);
  int reads = pipe.reads;
  EXPECT_EQ(ReceiveLong(), 0u);
  EXPECT_EQ(ReceiveRawByte(), 0);
  EXPECT_EQ(pipe.reads, reads);
  // Sends still stage bytes and write full blocks.
  SendCommand(CMD_CARD_STATUS);
  EXPECT_EQ(g_sendPos, 9);
}

TEST_F(CommandLinkTest, FailedWriteSetsTheFlagAndKeepsTheBuffer) {
  ScriptedPipe pipe;
  pipe.FailWrites(true);
  SendCommand(CMD_CARD_STATUS);
  // The failed write returns -1 and leaves g_sendPos at 9, so the staged bytes stay in the buffer.
  EXPECT_EQ(FlushSend(), -1);
  EXPECT_EQ(g_bCommError, 1);
  EXPECT_EQ(g_sendPos, 9);
}

TEST_F(CommandLinkTest, SendCommandDropsAnUnfinishedExchange) {
  ScriptedPipe pipe;
  pipe.QueueVerdict(0);
  pipe.QueueReply({1, 2, 3, 4, 5, 6});
  SendCommand(CMD_FIND_NEXT);
  EndSend();
  ReceiveByte();
  SendByte(0x55);
  // SendCommand discards the half-read reply and the stray sent byte. The send buffer then holds
  // only the new 9 bytes, the receive buffer counts as empty and the receive sum restarts.
  SendCommand(CMD_CARD_STATUS);
  EXPECT_EQ(g_sendPos, 9);
  EXPECT_EQ(g_recvPos, LINK_BLOCK_SIZE);
  EXPECT_EQ(g_recvSum, 0u);
}

int g_steps = 0;
// Counts each call of the step hook.
void CountStep() { ++g_steps; }

TEST_F(CommandLinkTest, StepHookRunsAfterEveryByteMoved) {
  ScriptedPipe pipe;
  SetLinkStepHook(CountStep);
  g_steps = 0;
  pipe.QueueVerdict(0);
  pipe.QueueReply({1, 2, 3, 4});
  SendCommand(CMD_CARD_STATUS);  // 9 bytes
  EndSend();                     // 4 raw out, 4 raw in
  ReceiveLong();                 // 4
  VerifyReceiveChecksum();       // 4
  // The 25 hook calls are 9 staged command bytes, 4 sum bytes written, 4 verdict bytes read, 4
  // reply bytes, and 4 sum bytes read during verification.
  EXPECT_EQ(g_steps, 9 + 4 + 4 + 4 + 4);
}

}  // namespace
