/*
 * Shared test setup. ResetAllModuleState clears the program modules' state and link hooks.
 * ViewFixture gives each test a fresh temporary start folder, the scripted host and a new view,
 * and undoes them in TearDown.
 */
#include "view_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "codes/codes.h"
#include "emulator/emulator.h"
#include "link/link.h"
#include "pages/pages.h"
#include "platform/device/virtual_device.h"

namespace fs = std::filesystem;

void ResetAllModuleState() {
  ResetLinkState();
  SetLinkPipe(nullptr, nullptr);
  SetLinkStepHook(nullptr);
  ResetUsbPipeState();
  ResetCardDirectoryState();
  ResetCardInPortState();
  ResetCodeListState();
  ResetPageState();
  ResetAppState();
  ResetEmulatorState();
  Win32FailNextTemporaryFiles(0, 0);
  (void)TakeVirtualDeviceNotice();
}

fs::path MakeTempDir(const char* tag) {
  std::random_device rd;
  // A random number makes a clash of folder names unlikely, and any folder already at that name is
  // removed first.
  fs::path d = fs::temp_directory_path() / (std::string("lumio-") + tag + "-" + std::to_string(rd()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

std::vector<BYTE> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  // Opened at the end so that tellg gives the size; a failing tellg of -1 becomes 0.
  std::vector<BYTE> bytes(static_cast<size_t>(std::max<std::streamoff>(in.tellg(), 0)));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Trimmed to what was read, so a short read gives only those bytes.
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path SourceDir() { return LUMIO_SOURCE_DIR; }

fs::path BinaryDir() { return LUMIO_BINARY_DIR; }

void ViewFixture::SetUp() {
  ResetAllModuleState();
  dir = MakeTempDir("view");
  fs::create_directories(dir / "datacv");
  fs::create_directories(dir / "webcv");
  // snprintf cuts a long path to the size of the buffer.
  std::snprintf(g_startDir, sizeof g_startDir, "%s", dir.c_str());
  std::snprintf(g_curDir, sizeof g_curDir, "%s", dir.c_str());
  AfxSetHost(&host);
  view = std::make_unique<CLumioView>();
  view->SetParentFrame(&frame);
}

void ViewFixture::TearDown() {
  // The view goes first, while the host is still set.
  view.reset();
  AfxSetHost(nullptr);
  ResetAllModuleState();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void ViewFixture::InstallWebContent() {
  fs::copy(SourceDir() / "datacv", dir / "datacv", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy(SourceDir() / "webcv", dir / "webcv", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}
