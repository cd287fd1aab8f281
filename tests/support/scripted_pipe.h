// A scripted block pipe behind the command link: records every write and
// answers reads from queued blocks; an empty queue makes a read give up.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "link/link.h"

class ScriptedPipe {
 public:
  ScriptedPipe();
  ~ScriptedPipe();

  // Queues one read transfer (the link always reads 4096 bytes; shorter blocks
  // leave the rest of its buffer as it was).
  void QueueRead(const std::vector<uint8_t>& block);
  void QueueVerdict(uint32_t verdict);
  // Queues a reply: the bytes, then the device's sum over them, in 4096-byte transfers.
  void QueueReply(const std::vector<uint8_t>& reply, bool spoilSum = false);
  // Writes give up from now on.
  void FailWrites(bool on) { failWrites_ = on; }

  std::vector<std::vector<uint8_t>> writes;
  int reads = 0;

  static uint32_t Sum(const std::vector<uint8_t>& bytes);
  static std::vector<uint8_t> BigEndian(uint32_t v);

 private:
  static int Read(BYTE* buf);
  static int Write(const BYTE* buf, int n);
  std::deque<std::vector<uint8_t>> queued_;
  bool failWrites_ = false;
};
