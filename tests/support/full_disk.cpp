/*
 * Mounts a tmpfs sized just above a folder's files over that folder: the files are moved aside and
 * then copied onto it. Destruction copies them back off before unmounting. Fill writes a filler
 * file until the tmpfs takes no more bytes, and Free deletes that file.
 */
#include "full_disk.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {
constexpr const char* kFillerName = ".filler";
// Room for the folder's files and a little more: small, so that filling it is quick.
constexpr uintmax_t kRoomBytes = 1 << 20;
}  // namespace

FullDisk::FullDisk(fs::path dir) : dir_(std::move(dir)), saved_(dir_.string() + ".before") {
  std::error_code ec;
  uintmax_t bytes = kRoomBytes;
  for (const auto& entry : fs::recursive_directory_iterator(dir_, ec))
    if (entry.is_regular_file(ec)) bytes += entry.file_size(ec);
  // Files plus 1 MiB, rounded down to a multiple of 4096 with one more 4096 added: 1,050,000 bytes
  // give 1,052,672.
  const std::string options = "size=" + std::to_string(bytes / 4096 * 4096 + 4096);
  fs::rename(dir_, saved_, ec);
  fs::create_directories(dir_, ec);
  if (mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    ADD_FAILURE() << "cannot mount a tmpfs on " << dir_ << " (the tests need root): " << std::strerror(errno);
    fs::remove(dir_, ec);
    fs::rename(saved_, dir_, ec);
    return;
  }
  mounted_ = true;
  // The files are copied onto the tmpfs, and the moved-aside copy removed, only once the mount has
  // worked.
  fs::copy(saved_, dir_, fs::copy_options::recursive, ec);
  fs::remove_all(saved_, ec);
}

FullDisk::~FullDisk() {
  if (!mounted_) return;
  Free();
  std::error_code ec;
  fs::create_directories(saved_, ec);
  fs::copy(dir_, saved_, fs::copy_options::recursive, ec);
  // MNT_DETACH takes the mount away even while files there are still open.
  umount2(dir_.c_str(), MNT_DETACH);
  fs::remove_all(dir_, ec);
  fs::rename(saved_, dir_, ec);
}

void FullDisk::Fill() {
  FILE* f = std::fopen((dir_ / kFillerName).c_str(), "ab");
  ASSERT_NE(f, nullptr) << std::strerror(errno);
  // Unbuffered, so each fwrite reaches the disk at once and stops at the exact byte where the disk
  // is full.
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::vector<char> chunk(4096, 'F');
  while (std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size()) {
  }
  // The last bytes, which a whole chunk did not fit in.
  while (std::fwrite(chunk.data(), 1, 1, f) == 1) {
  }
  std::fclose(f);
}

void FullDisk::Free() {
  std::error_code ec;
  fs::remove(dir_ / kFillerName, ec);
}
