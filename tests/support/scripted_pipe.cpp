/*
 * Routes the link's read and write callbacks to the ScriptedPipe held in g_active, the most
 * recently constructed one. Tests queue blocks before the code under test reads, then look at
 * writes afterwards.
 */
#include "scripted_pipe.h"

#include <cstring>

namespace {
ScriptedPipe* g_active = nullptr;
}

ScriptedPipe::ScriptedPipe() {
  g_active = this;
  SetLinkPipe(&ScriptedPipe::Read, &ScriptedPipe::Write);
}

ScriptedPipe::~ScriptedPipe() {
  SetLinkPipe(nullptr, nullptr);
  g_active = nullptr;
}

void ScriptedPipe::QueueRead(const std::vector<uint8_t>& block) { queued_.push_back(block); }

void ScriptedPipe::QueueVerdict(uint32_t verdict) { QueueRead(BigEndian(verdict)); }

void ScriptedPipe::QueueReply(const std::vector<uint8_t>& reply, bool spoilSum) {
  std::vector<uint8_t> all = reply;
  // spoilSum adds 1 to the sum, so the reply's checksum no longer matches.
  uint32_t sum = Sum(reply) + (spoilSum ? 1 : 0);
  for (uint8_t b : BigEndian(sum)) all.push_back(b);
  for (size_t at = 0; at < all.size(); at += LINK_BLOCK_SIZE) {
    size_t n = std::min<size_t>(LINK_BLOCK_SIZE, all.size() - at);
    QueueRead(std::vector<uint8_t>(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + n)));
  }
}

uint32_t ScriptedPipe::Sum(const std::vector<uint8_t>& bytes) {
  uint32_t s = 0;
  // Each byte doubles the sum so far before it is added: bytes {1, 2} give (1 * 2) + 2 = 4.
  for (uint8_t b : bytes) s = s * 2 + b;
  return s;
}

std::vector<uint8_t> ScriptedPipe::BigEndian(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

int ScriptedPipe::Read(BYTE* buf) {
  ScriptedPipe* p = g_active;
  // Every call counts, including one that finds the queue empty and returns -1.
  p->reads++;
  if (p->queued_.empty()) return -1;
  std::vector<uint8_t> block = p->queued_.front();
  p->queued_.pop_front();
  std::memcpy(buf, block.data(), block.size());
  return static_cast<int>(block.size());
}

int ScriptedPipe::Write(const BYTE* buf, int n) {
  ScriptedPipe* p = g_active;
  if (p->failWrites_) return -1;
  p->writes.emplace_back(buf, buf + n);
  return n;
}
