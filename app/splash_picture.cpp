// The splash picture, bitmap resource 104: the program's name on a blue
// ground, 520 x 317 pixels in the 16 standard colours, as a bitmap file.
#include <cstdint>
#include <vector>

#include "app/resources.h"

namespace {
constexpr int kWidth = 520;
constexpr int kHeight = 317;
constexpr int kRowBytes = kWidth / 2;  // two pixels a byte, a multiple of 4
constexpr int kPaletteOffset = 14 + 40;
constexpr int kPixelsOffset = kPaletteOffset + 16 * 4;

// The 16 standard colours as red, green, blue.
constexpr uint8_t kPalette[16][3] = {
    {0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
    {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0}, {255, 255, 0},
    {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};
enum : uint8_t { kBlack = 0, kNavy = 4, kTeal = 6, kSilver = 7, kBlue = 12, kAqua = 14, kWhite = 15 };

// Letters of 5 x 7 cells, a row a string.
const char* const kLetters[5][7] = {
    {"X....", "X....", "X....", "X....", "X....", "X....", "XXXXX"},  // L
    {"X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."},  // U
    {"X...X", "XX.XX", "X.X.X", "X.X.X", "X...X", "X...X", "X...X"},  // M
    {"XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "XXXXX"},  // I
    {".XXX.", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."},  // O
};
constexpr int kCell = 12;
constexpr int kLetterGap = 12;
constexpr int kTextTop = 70;
constexpr int kShadow = 5;

constexpr uint8_t kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

void PutLe(std::vector<BYTE>& out, size_t at, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<BYTE>(value >> (8 * i));
}

class Canvas {
 public:
  Canvas() : pixels_(kWidth * kHeight, kNavy) {}
  void Set(int x, int y, uint8_t colour) {
    if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) pixels_[y * kWidth + x] = colour;
  }
  void Fill(int x, int y, int w, int h, uint8_t colour) {
    for (int j = y; j < y + h; ++j)
      for (int i = x; i < x + w; ++i) Set(i, j, colour);
  }
  uint8_t At(int x, int y) const { return pixels_[y * kWidth + x]; }

 private:
  std::vector<uint8_t> pixels_;
};

void DrawName(Canvas* c, int dx, int dy, uint8_t colour) {
  const int width = 5 * 5 * kCell + 4 * kLetterGap;
  int x = (kWidth - width) / 2 + dx;
  for (const auto& letter : kLetters) {
    for (int row = 0; row < 7; ++row)
      for (int col = 0; col < 5; ++col)
        if (letter[row][col] == 'X') c->Fill(x + col * kCell, kTextTop + dy + row * kCell, kCell, kCell, colour);
    x += 5 * kCell + kLetterGap;
  }
}
}  // namespace

std::vector<BYTE> SplashBitmapFile() {
  Canvas c;
  // Navy at the top turning blue at the bottom, dithered.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      if (kBayer[y % 4][x % 4] < y * 16 / kHeight) c.Set(x, y, kBlue);
  DrawName(&c, kShadow, kShadow, kBlack);
  DrawName(&c, 0, 0, kWhite);
  c.Fill(60, kTextTop + 7 * kCell + 30, kWidth - 120, 6, kAqua);
  c.Fill(60, kTextTop + 7 * kCell + 36, kWidth - 120, 2, kTeal);
  for (int i = 0; i < 3; ++i) {
    c.Fill(i, i, kWidth - 2 * i, 1, kSilver);
    c.Fill(i, kHeight - 1 - i, kWidth - 2 * i, 1, kSilver);
    c.Fill(i, i, 1, kHeight - 2 * i, kSilver);
    c.Fill(kWidth - 1 - i, i, 1, kHeight - 2 * i, kSilver);
  }

  std::vector<BYTE> file(kPixelsOffset + kRowBytes * kHeight, 0);
  file[0] = 'B';
  file[1] = 'M';
  PutLe(file, 2, static_cast<uint32_t>(file.size()), 4);
  PutLe(file, 10, kPixelsOffset, 4);
  PutLe(file, 14, 40, 4);
  PutLe(file, 18, kWidth, 4);
  PutLe(file, 22, kHeight, 4);
  PutLe(file, 26, 1, 2);   // planes
  PutLe(file, 28, 4, 2);   // bits a pixel
  PutLe(file, 34, kRowBytes * kHeight, 4);
  PutLe(file, 46, 16, 4);  // colours used
  for (int i = 0; i < 16; ++i) {
    file[kPaletteOffset + 4 * i] = kPalette[i][2];
    file[kPaletteOffset + 4 * i + 1] = kPalette[i][1];
    file[kPaletteOffset + 4 * i + 2] = kPalette[i][0];
  }
  // Rows from the bottom up, the left pixel in the high half of a byte.
  for (int y = 0; y < kHeight; ++y) {
    BYTE* row = &file[kPixelsOffset + (kHeight - 1 - y) * kRowBytes];
    for (int x = 0; x < kWidth; x += 2) row[x / 2] = static_cast<BYTE>((c.At(x, y) << 4) | c.At(x + 1, y));
  }
  return file;
}
