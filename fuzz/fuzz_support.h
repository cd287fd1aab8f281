// What the fuzz targets share: a check that stops the run with a finding, and
// a view with its frame on the tests' scripted host, set up once per process.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "view_fixture.h"

// Reports the broken property and aborts, so libFuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* file, int line, const char* what);
#define FUZZ_CHECK(cond)                                  \
  do {                                                    \
    if (!(cond)) FuzzFail(__FILE__, __LINE__, #cond);     \
  } while (0)

// Start of every target: a failed check of the shared test helpers stops the run
// like FUZZ_CHECK, and the card file system's traces on standard output go nowhere.
void InitFuzzRun();

// The tests' view fixture, used outside a test: a run folder with the
// project's templates and web content, a view on a scripted host.
class FuzzView : public ViewFixture {
 public:
  FuzzView() { Open(); }
  ~FuzzView() override { Close(); }
  void Open();
  void Close() { TearDown(); }
  // A new view on the same folder, every module and the host back at their start values.
  void Renew();
  void TestBody() override {}

  using ViewFixture::dir;
  using ViewFixture::host;
  using ViewFixture::Path;
  using ViewFixture::view;
};

// The card-image tool's check of the card image at path finds nothing; the image
// is opened for it when no image is open.
bool CardImageSound(const std::string& path);

// The size of a file in bytes; -1 when it is not there.
long FileSizeOf(const std::string& path);

// A whole file, written or read in one go; false or empty when it fails.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes);

// The rest of the input, or the next piece of it: a 16-bit length, then that many bytes.
std::vector<uint8_t> TakeRest(FuzzedDataProvider& in);
std::vector<uint8_t> TakePiece(FuzzedDataProvider& in, size_t max);

// Builds an input that FuzzedDataProvider takes apart in the same order:
// bytes are read from the front, numbers from the back.
class SeedWriter {
 public:
  SeedWriter& Bool(bool b) { return Number(b ? 1 : 0, 255); }
  SeedWriter& U8(uint8_t v) { return Number(v, 255); }
  SeedWriter& U16(uint16_t v) { return Number(v, 65535); }
  // A value of ConsumeIntegralInRange(0, max).
  SeedWriter& Number(uint64_t v, uint64_t max);
  SeedWriter& Bytes(const std::vector<uint8_t>& bytes);
  // What TakePiece(in, max) reads back.
  SeedWriter& Piece(const std::vector<uint8_t>& bytes, size_t max) { return Number(bytes.size(), max).Bytes(bytes); }
  std::vector<uint8_t> Finish() const;

 private:
  std::vector<uint8_t> front_, back_;
};
