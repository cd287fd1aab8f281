// The host side of the device commands written straight on the command link
// (SendCommand, EndSend, ReceiveLong...), for tests and benchmarks that run them
// against the virtual device. Expectations on verdicts and sums are test checks.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "link/link.h"

namespace host {

inline void SendBlock(const void* data, size_t n) {
  // Sends each byte with its own SendByte call.
  for (size_t i = 0; i < n; ++i) SendByte(static_cast<const BYTE*>(data)[i]);
}

inline std::vector<BYTE> ReceiveBlock(size_t n) {
  std::vector<BYTE> v(n);
  for (BYTE& b : v) b = ReceiveByte();
  return v;
}

// Sends a command with its arguments; the device's verdict is expected to be a match.
inline void Command(BYTE code, const std::vector<BYTE>& args = {}) {
  SendCommand(code);
  SendBlock(args.data(), args.size());
  EXPECT_EQ(EndSend(), 0) << "verdict of command " << int{code};
}

// A zero-filled field of size bytes takes at most size - 1 bytes of text, so its last byte stays
// zero: a 70-character dir in a 64-byte field keeps 63.
inline std::vector<BYTE> Field(const std::string& text, size_t size) {
  std::vector<BYTE> f(size, 0);
  std::memcpy(f.data(), text.data(), std::min(text.size(), size - 1));
  return f;
}

inline std::vector<BYTE> EntryBytes(const CardDirEntry& e) {
  const BYTE* p = reinterpret_cast<const BYTE*>(&e);
  // The entry goes over the link as the raw bytes of its struct.
  return std::vector<BYTE>(p, p + sizeof e);
}

// A 32-bit status, then the device's checksum, which must match.
inline uint32_t StatusReply() {
  uint32_t status = ReceiveLong();
  EXPECT_EQ(VerifyReceiveChecksum(), 0);
  return status;
}

inline uint32_t CardStatus() {
  Command(CMD_CARD_STATUS);
  return StatusReply();
}

inline uint32_t EntryReply(CardDirEntry* e) {
  // The entry is filled from the reply even when the status is nonzero.
  uint32_t status = ReceiveLong();
  std::vector<BYTE> bytes = ReceiveBlock(sizeof *e);
  std::memcpy(e, bytes.data(), sizeof *e);
  EXPECT_EQ(VerifyReceiveChecksum(), 0);
  return status;
}

inline uint32_t FindFirst(const std::string& dir, CardDirEntry* e) {
  Command(CMD_FIND_FIRST, Field(dir, 64));
  return EntryReply(e);
}

inline uint32_t FindNext(CardDirEntry* e) {
  Command(CMD_FIND_NEXT);
  return EntryReply(e);
}

// Every entry of the root (dir empty) or of a save folder.
inline std::vector<CardDirEntry> List(const std::string& dir) {
  std::vector<CardDirEntry> entries;
  CardDirEntry e{};
  // The loop stops at the first nonzero status, and the entry of that failed reply is not kept.
  for (uint32_t status = FindFirst(dir, &e); status == 0; status = FindNext(&e)) entries.push_back(e);
  return entries;
}

inline std::vector<std::string> Names(const std::vector<CardDirEntry>& entries) {
  std::vector<std::string> names;
  for (const CardDirEntry& e : entries) names.emplace_back(e.name);
  return names;
}

inline CardDirEntry Find(const std::string& dir, const std::string& name) {
  for (const CardDirEntry& e : List(dir))
    if (name == e.name) return e;
  ADD_FAILURE() << "no " << dir << "/" << name;
  // A missing name gives a value-initialized entry, after a test failure.
  return {};
}

inline std::vector<BYTE> ReadFile(const CardDirEntry& e) {
  Command(CMD_READ_FILE, EntryBytes(e));
  // Exactly e.length bytes are read, so the entry's length field decides how much of the reply is
  // taken.
  std::vector<BYTE> data = ReceiveBlock(e.length);
  EXPECT_EQ(VerifyReceiveChecksum(), 0);
  return data;
}

inline uint32_t CreateDir(const std::string& name) {
  Command(CMD_CREATE_DIR, Field(name, 32));
  return StatusReply();
}

inline uint32_t AddFile(const CardDirEntry& parent, const std::string& name, const std::vector<BYTE>& data) {
  // Sent piece by piece instead of through Command, because a length comes between the name field
  // and the data.
  SendCommand(CMD_ADD_FILE);
  SendBlock(&parent, sizeof parent);
  std::vector<BYTE> field = Field(name, 32);
  SendBlock(field.data(), field.size());
  SendLong(static_cast<uint32_t>(data.size()));
  SendBlock(data.data(), data.size());
  EXPECT_EQ(EndSend(), 0);
  return StatusReply();
}

inline uint32_t EntryCommand(BYTE code, const CardDirEntry& e) {
  Command(code, EntryBytes(e));
  return StatusReply();
}

// Free space in KB from CMD_CARD_INFO.
inline uint32_t FreeKB() {
  Command(CMD_CARD_INFO);
  // The first long of the reply is skipped; the second, under the checksum, is the free space.
  ReceiveLong();
  return StatusReply();
}

inline uint32_t Format(const std::vector<BYTE>& payload) {
  Command(CMD_FORMAT, payload);
  // The format reply is read as a single long, with no checksum check.
  return ReceiveLong();
}

inline std::vector<BYTE> FormatPayload() {
  std::vector<BYTE> p(16, 0);
  std::memcpy(p.data(), "FORMAT 8MEG", 11);
  return p;
}

inline std::vector<BYTE> ReadCodeList() {
  Command(CMD_READ_CODE_LIST);
  // A code-list image is always read as exactly 131072 bytes.
  std::vector<BYTE> image = ReceiveBlock(131072);
  EXPECT_EQ(VerifyReceiveChecksum(), 0);
  return image;
}

inline uint32_t WriteCodeList(const std::vector<BYTE>& image) {
  Command(CMD_WRITE_CODE_LIST, image);
  return StatusReply();
}

inline std::vector<BYTE> Pattern(size_t n, int seed) {
  std::vector<BYTE> v(n);
  // Fixed bytes for each seed: i of 0 with seed 5 gives 5, and i of 256 gives (7936 + 5) ^ 1,
  // whose low byte is 0x04.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>((i * 31 + seed) ^ (i >> 8));
  return v;
}

}  // namespace host
