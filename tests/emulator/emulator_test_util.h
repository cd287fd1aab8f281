// A card image in a temporary folder for the emulator's tests, and a peer that
// drives the emulator's one-byte channel the way the emulator frames commands.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"
#include "view_fixture.h"

class CardImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetEmulatorState();
    dir_ = MakeTempDir("emu");
    path_ = (dir_ / "card.ps2").string();
  }
  void TearDown() override {
    ResetEmulatorState();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void OpenBlankImage(size_t bytes) {
    std::ofstream(path_, std::ios::binary) << std::string(bytes, '\0');
    g_cardImage = std::fopen(path_.c_str(), "r+b");
  }
  // A freshly formatted card, open and mounted.
  void FormatImage() {
    ASSERT_TRUE(FormatCardImageFile(path_));
    ASSERT_EQ(McOpenImage(path_.c_str()), 0);
  }
  std::vector<BYTE> ImageBytes() {
    if (g_cardImage) std::fflush(g_cardImage);
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    std::vector<BYTE> bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return bytes;
  }

  // Data cluster n as the card holds it.
  std::vector<BYTE> Cluster(int n) {
    std::vector<BYTE> c(CARD_CLUSTER_SIZE);
    McReadCluster(static_cast<uint32_t>(n), c.data());
    return c;
  }
  void PutCluster(int n, const std::vector<BYTE>& c) { McWriteCluster(static_cast<uint32_t>(n), c.data()); }
  uint32_t Fat(int n) {
    BYTE buf[CARD_CLUSTER_SIZE];
    McLoadFatCluster(n / 256, buf);
    uint32_t v;
    std::memcpy(&v, buf + (n % 256) * 4, 4);
    return v;
  }
  void SetFat(int n, uint32_t v) {
    BYTE buf[CARD_CLUSTER_SIZE];
    McLoadFatCluster(n / 256, buf);
    std::memcpy(buf + (n % 256) * 4, &v, 4);
    McStoreFatCluster(n / 256, buf);
    McFlush();
  }
  // Marks cluster n in use in the cache, as the end of a chain.
  void SetFatNoFlush(int n) { McSetFatEntry(n, MC_CHAIN_END); }
  static std::string Name(const BYTE* entry) { return reinterpret_cast<const char*>(entry + 0x40); }
  static uint32_t Length(const BYTE* entry) { return McEntryLength(entry); }
  CardDirEntry Lookup(const char* save, const char* file = nullptr) {
    CardDirEntry e{};
    EXPECT_EQ(McLookup(save, file, &e), 0) << save << "/" << (file ? file : "");
    return e;
  }

  std::filesystem::path dir_;
  std::string path_;
};

// The emulator's peer for tests: every byte is one hand-over on the channel.
class EmulatorPeer {
 public:
  void Code(BYTE code) {
    sendSum_ = recvSum_ = 0;
    ASSERT_TRUE(EmulatorPeerPut(code));
  }
  void Put(BYTE b) {
    sendSum_ = sendSum_ * 2 + b;
    ASSERT_TRUE(EmulatorPeerPut(b));
  }
  void PutBlock(const void* data, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<const BYTE*>(data)[i]);
  }
  void PutLong(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) Put(static_cast<BYTE>(v >> s));
  }
  void PutRawLong(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) ASSERT_TRUE(EmulatorPeerPut(static_cast<BYTE>(v >> s)));
  }
  BYTE Get() {
    BYTE b = 0;
    EXPECT_TRUE(EmulatorPeerGet(&b));
    recvSum_ = recvSum_ * 2 + b;
    return b;
  }
  uint32_t GetLong() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | Get();
    return v;
  }
  uint32_t GetRawLong() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      BYTE b = 0;
      EXPECT_TRUE(EmulatorPeerGet(&b));
      v = v << 8 | b;
    }
    return v;
  }
  std::vector<BYTE> GetBlock(size_t n) {
    std::vector<BYTE> v(n);
    for (BYTE& b : v) b = Get();
    return v;
  }
  // Sends the sum of the arguments (spoiled if asked) and returns the emulator's verdict.
  uint32_t Check(bool spoil = false) {
    PutRawLong(sendSum_ + (spoil ? 1 : 0));
    return GetRawLong();
  }
  // Takes the emulator's closing sum, answers it, and returns it.
  uint32_t Close() {
    uint32_t sum = GetRawLong();
    PutRawLong(sum == recvSum_ ? 0 : 1);
    return sum;
  }
  uint32_t recvSum() const { return recvSum_; }

 private:
  uint32_t sendSum_ = 0;
  uint32_t recvSum_ = 0;
};
