/*
 * Carries out the helpers the fuzz targets share: a gtest listener that turns any failed helper
 * assertion into FuzzFail's abort, the FuzzView steps that rebuild the view and clear module state
 * for each input, small file helpers, and SeedWriter. SeedWriter keeps two buffers. Raw bytes go
 * to front_ in call order and numbers go to back_. Finish appends back_ reversed, so
 * FuzzedDataProvider, which takes integers from the end of the input, meets the first number
 * written first.
 */
#include "fuzz_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "emulator/emulator.h"

namespace {
class StopOnFailure : public ::testing::EmptyTestEventListener {
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    // Prints ? when gtest gives no file name, so FuzzFail never receives a null.
    if (result.failed()) FuzzFail(result.file_name() ? result.file_name() : "?", result.line_number(), result.message());
  }
};
}  // namespace

void InitFuzzRun() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new StopOnFailure);
  // Standard output goes to /dev/null; if that cannot be opened, the error is printed and the run
  // still goes on.
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("stdout");
}

void FuzzView::Open() {
  SetUp();
  InstallWebContent();
}

// The old view is destroyed before module state is reset, so its destructor still sees the state
// it ran with. snprintf bounded by sizeof cuts the folder path to the size of the directory
// buffers.
void FuzzView::Renew() {
  view.reset();
  ResetAllModuleState();
  std::snprintf(g_startDir, sizeof g_startDir, "%s", dir.c_str());
  std::snprintf(g_curDir, sizeof g_curDir, "%s", dir.c_str());
  host = TestHost();
  view = std::make_unique<CLumioView>();
  view->SetParentFrame(&frame);
}

void FuzzFail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, what);
  std::abort();
}

// opened is true only when no image was open, and only then does this open and close one. If an
// image is already open, that image is checked, whatever path says.
bool CardImageSound(const std::string& path) {
  bool opened = g_cardImage == nullptr;
  if (opened && McOpenImage(path.c_str()) != 0) {
    McCloseImage();
    return false;
  }
  bool sound = McCheckCard().empty();
  if (opened) McCloseImage();
  return sound;
}

long FileSizeOf(const std::string& path) {
  struct stat st;
  // Any stat failure, not only a missing file, gives -1.
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state after the write is returned, so a failed open or a short write gives false.
  return static_cast<bool>(out);
}

std::vector<uint8_t> TakeRest(FuzzedDataProvider& in) { return in.ConsumeRemainingBytes<uint8_t>(); }

std::vector<uint8_t> TakePiece(FuzzedDataProvider& in, size_t max) {
  size_t n = in.ConsumeIntegralInRange<size_t>(0, max);
  return in.ConsumeBytes<uint8_t>(n);
}

SeedWriter& SeedWriter::Number(uint64_t v, uint64_t max) {
  std::vector<uint8_t> bytes;
  // Emits as many bytes as max needs: one for 255, two for 65535, four for UINT32_MAX, none for 0.
  // Number(0x1234, 65535) pushes 34 then 12.
  for (int shift = 0; shift < 64 && (max >> shift) > 0; shift += 8) bytes.push_back(static_cast<uint8_t>(v >> shift));
  // The provider takes the most significant byte first.
  back_.insert(back_.end(), bytes.rbegin(), bytes.rend());
  return *this;
}

SeedWriter& SeedWriter::Bytes(const std::vector<uint8_t>& bytes) {
  front_.insert(front_.end(), bytes.begin(), bytes.end());
  return *this;
}

std::vector<uint8_t> SeedWriter::Finish() const {
  std::vector<uint8_t> out = front_;
  // With back_ holding 12 34, the output ends 34 12. The provider reads 12 first and makes it the
  // high byte, which gives 0x1234 again.
  out.insert(out.end(), back_.rbegin(), back_.rend());
  return out;
}
