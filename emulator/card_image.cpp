// Card image pages: 512 data bytes and a 16-byte spare area with the page's
// error-correcting code; clusters of two pages; readers of an image held in memory.
#include <algorithm>
#include <array>
#include <cstring>

#include "emulator/emulator.h"

FILE* g_cardImage = nullptr;
BYTE* g_cardImageBuf = nullptr;
size_t g_cardImageBufSize = 0;
int g_imageFatStart = 17952;
int g_imageDataStart = 43296;

namespace {

// A page goes to the command's journal when the image has one, else straight to the file.
void WritePage(int page, const BYTE* data) {
  BYTE bytes[CARD_PAGE_SIZE];
  std::memcpy(bytes, data, CARD_PAGE_DATA);
  CardEccPage(data, bytes + CARD_PAGE_DATA);
  if (CardJournalWritePage(page, bytes)) return;
  if (std::fseek(g_cardImage, static_cast<long>(page) * CARD_PAGE_SIZE, SEEK_SET) != 0) return;
  std::fwrite(bytes, 1, CARD_PAGE_SIZE, g_cardImage);
}

// Reads one page's data, from the pending command's journal when it wrote the page;
// seek: the file is not positioned at the page yet. False when the file was not read.
bool ReadPage(int page, BYTE* data, bool seek) {
  BYTE bytes[CARD_PAGE_SIZE];
  if (CardJournalReadPage(page, bytes)) {
    std::memcpy(data, bytes, CARD_PAGE_DATA);
    return false;
  }
  if (seek && std::fseek(g_cardImage, static_cast<long>(page) * CARD_PAGE_SIZE, SEEK_SET) != 0) return false;
  size_t n = std::fread(bytes, 1, CARD_PAGE_SIZE, g_cardImage);
  // A page that is not the card's own stops the command's writes, and its answer says the card changed.
  CardCheckPageRead(page, bytes, n);
  std::memcpy(data, bytes, std::min<size_t>(n, CARD_PAGE_DATA));
  return n == CARD_PAGE_SIZE;
}

bool InImageBuf(size_t offset, size_t length) {
  return g_cardImageBuf && offset <= g_cardImageBufSize && length <= g_cardImageBufSize - offset;
}

}  // namespace

// Bit k of entry b is the parity of b under the mask of bit k (bit 3 always 0).
constexpr std::array<BYTE, 256> CardEccParityTable = [] {
  constexpr unsigned kMasks[8] = {0x55, 0x33, 0x0F, 0x00, 0xAA, 0xCC, 0xF0, 0xFF};
  std::array<BYTE, 256> t{};
  for (unsigned b = 0; b < 256; ++b)
    for (int k = 0; k < 8; ++k) t[b] |= static_cast<BYTE>((__builtin_popcount(b & kMasks[k]) & 1) << k);
  return t;
}();

void CardEccChunk(const BYTE data[128], BYTE out[3]) {
  BYTE c = 0;
  uint32_t lp0 = 0, lp1 = 0;
  for (uint32_t i = 0; i < 128; ++i) {
    BYTE t = CardEccParityTable[data[i]];
    c ^= t;
    if (t & 0x80) {
      lp0 ^= i;
      lp1 ^= ~i;
    }
  }
  out[0] = static_cast<BYTE>(~c & 0x77);
  out[1] = static_cast<BYTE>(~lp1 & 0x7F);
  out[2] = static_cast<BYTE>(~lp0 & 0x7F);
}

void CardEccPage(const BYTE data[CARD_PAGE_DATA], BYTE spare[CARD_PAGE_SPARE]) {
  for (int k = 0; k < 4; ++k) CardEccChunk(data + k * 128, spare + k * 3);
  std::memset(spare + 12, 0, 4);
}

int CardImageReadCluster(int page, BYTE buffer[CARD_CLUSTER_SIZE]) {
  if (!g_cardImage || page < 0) return 1;
  bool positioned = ReadPage(page, buffer, true);
  ReadPage(page + 1, buffer + CARD_PAGE_DATA, !positioned);
  return 1;
}

int CardImageWriteCluster(int page, const BYTE buffer[CARD_CLUSTER_SIZE]) {
  if (!g_cardImage || page < 0) return 1;
  WritePage(page, buffer);
  WritePage(page + 1, buffer + CARD_PAGE_DATA);
  return 1;
}

void CardAccessBegin(int) {}
void CardFlushHook() {}

uint16_t ReadImageCluster(unsigned n, BYTE* out) {
  if (out) {
    size_t at = size_t{n} * 1056 + static_cast<size_t>(g_imageDataStart);
    if (InImageBuf(at, CARD_PAGE_SIZE + CARD_PAGE_DATA)) {
      std::memcpy(out, g_cardImageBuf + at, CARD_PAGE_DATA);
      std::memcpy(out + CARD_PAGE_DATA, g_cardImageBuf + at + CARD_PAGE_SIZE, CARD_PAGE_DATA);
    }
  }
  size_t fat = static_cast<size_t>(g_imageFatStart) + (n / 128) * CARD_PAGE_SIZE + (n % 128) * 4;
  if (!InImageBuf(fat, 4)) return MC_CHAIN_END;
  return static_cast<uint16_t>(g_cardImageBuf[fat] | g_cardImageBuf[fat + 1] << 8);
}

int ImageClusterOffset(unsigned n) { return static_cast<int>(n * 1056u + static_cast<unsigned>(g_imageDataStart)); }

void SetImageLayout() {
  if (!InImageBuf(0, 209)) return;
  g_imageDataStart = g_cardImageBuf[208] == 1 ? 51744 : 43296;
  g_imageFatStart = g_cardImageBuf[80] == 8 ? 9504 : 17952;
}

uint32_t SwapBytes32(uint32_t v) { return __builtin_bswap32(v); }
uint16_t SwapBytes16(uint16_t v) { return __builtin_bswap16(v); }
