// Host side of the request/reply protocol with the Tarrow device.
#include <cstring>

#include "link/link.h"

// Staged outgoing block, sent whole by Stage when full, or in part by FlushSend.
BYTE g_sendBuf[LINK_BLOCK_SIZE];
int g_sendPos = 0;
uint32_t g_sendSum = 0;
BYTE g_recvBuf[LINK_BLOCK_SIZE];
// Starts at LINK_BLOCK_SIZE so the first Take reads a fresh block.
int g_recvPos = LINK_BLOCK_SIZE;
uint32_t g_recvSum = 0;
int g_lastCommand = -1;
int g_bCommError = 0;
const BYTE g_cmdPreamble[8] = {0x21, 0x08, 0x19, 0x83, 0x14, 0x02, 0x19, 0x79};

namespace {
// Pipe defaults. Passing null to SetLinkPipe or SetLinkStepHook restores them.
LinkReadFn s_pipeRead = UsbRead;
LinkWriteFn s_pipeWrite = UsbWrite;
LinkStepFn s_stepHook = StepHook;

inline void Stage(BYTE b) {
  g_sendBuf[g_sendPos++] = b;
  if (g_sendPos == LINK_BLOCK_SIZE) {
    // A failed write only sets the error flag. The position is reset anyway, so staging goes on
    // into the same buffer.
    if (s_pipeWrite(g_sendBuf, LINK_BLOCK_SIZE) == -1) g_bCommError = 1;
    g_sendPos = 0;
  }
  s_stepHook();
}

// Takes the next byte of the current block, reading a fresh block when it is used up.
// Returns false after a give-up; the caller then yields 0.
inline bool Take(BYTE* b) {
  // Once the flag is set, every read fails without touching the pipe. ResetLinkState clears the
  // flag, but ResetLink does not.
  if (g_bCommError) return false;
  if (g_recvPos >= LINK_BLOCK_SIZE) {
    if (s_pipeRead(g_recvBuf) == -1) {
      g_bCommError = 1;
      return false;
    }
    g_recvPos = 0;
  }
  *b = g_recvBuf[g_recvPos++];
  return true;
}
}  // namespace

void SetLinkPipe(LinkReadFn read, LinkWriteFn write) {
  s_pipeRead = read ? read : UsbRead;
  s_pipeWrite = write ? write : UsbWrite;
}

void SetLinkStepHook(LinkStepFn hook) { s_stepHook = hook ? hook : StepHook; }

void ResetLinkState() {
  std::memset(g_sendBuf, 0, sizeof g_sendBuf);
  std::memset(g_recvBuf, 0, sizeof g_recvBuf);
  g_sendPos = 0;
  g_sendSum = 0;
  g_recvPos = LINK_BLOCK_SIZE;
  g_recvSum = 0;
  g_lastCommand = -1;
  g_bCommError = 0;
}

void ResetChecksums() {
  g_sendSum = 0;
  g_recvSum = 0;
}

void ResetLink() {
  ResetChecksums();
  g_sendPos = 0;
  g_recvPos = LINK_BLOCK_SIZE;
}

void SendCommand(BYTE code) {
  // Drops any bytes staged but not sent and any unread received bytes. The preamble and the code
  // count in the checksum.
  ResetLink();
  g_lastCommand = code;
  for (BYTE b : g_cmdPreamble) SendByte(b);
  SendByte(code);
}

void SendByte(BYTE b) {
  // Doubles the sum and adds the byte, wrapping at 32 bits: bytes 1 then 2 give 1, then 4. Raw
  // bytes are left out of the sum.
  g_sendSum = g_sendSum * 2 + b;
  Stage(b);
}

void SendRawByte(BYTE b) { Stage(b); }

void SendLong(uint32_t v) {
  SendByte(static_cast<BYTE>(v >> 24));
  SendByte(static_cast<BYTE>(v >> 16));
  SendByte(static_cast<BYTE>(v >> 8));
  SendByte(static_cast<BYTE>(v));
}

void SendRawLong(uint32_t v) {
  SendRawByte(static_cast<BYTE>(v >> 24));
  SendRawByte(static_cast<BYTE>(v >> 16));
  SendRawByte(static_cast<BYTE>(v >> 8));
  SendRawByte(static_cast<BYTE>(v));
}

int FlushSend() {
  int r = s_pipeWrite(g_sendBuf, g_sendPos);
  if (r == -1)
    g_bCommError = 1;
  else
    g_sendPos = 0;
  return r;
}

// The checksum itself goes raw. After the 4-byte verdict, the rest of the received block is
// discarded, so the next receive reads a fresh block.
int EndSend() {
  SendRawLong(g_sendSum);
  FlushSend();
  int verdict = static_cast<int>(ReceiveRawLong());
  g_recvPos = LINK_BLOCK_SIZE;
  return verdict;
}

BYTE ReceiveByte() {
  BYTE b;
  if (!Take(&b)) return 0;
  g_recvSum = g_recvSum * 2 + b;
  s_stepHook();
  return b;
}

BYTE ReceiveRawByte() {
  BYTE b;
  if (!Take(&b)) return 0;
  s_stepHook();
  return b;
}

uint32_t ReceiveLong() {
  uint32_t v = ReceiveByte();
  v = (v << 8) | ReceiveByte();
  v = (v << 8) | ReceiveByte();
  v = (v << 8) | ReceiveByte();
  return v;
}

uint32_t ReceiveRawLong() {
  uint32_t v = ReceiveRawByte();
  v = (v << 8) | ReceiveRawByte();
  v = (v << 8) | ReceiveRawByte();
  v = (v << 8) | ReceiveRawByte();
  return v;
}

int VerifyReceiveChecksum() {
  uint32_t deviceSum = ReceiveRawLong();
  // The device's sum is read raw so it does not enter g_recvSum. The function returns 0 on a match
  // and 1 otherwise. After a link error every read yields 0.
  return deviceSum == g_recvSum ? 0 : 1;
}
