// A folder on a disk that fills up: a small tmpfs mounted over it. Mounting
// needs root, as the tests run here and in CI.
#pragma once

#include <filesystem>

class FullDisk {
 public:
  // Mounts the disk over dir, which keeps its files (copied onto the disk).
  explicit FullDisk(std::filesystem::path dir);
  // Unmounts it; dir holds its files as they were on the disk.
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Fills the disk up to its last byte, or frees that space again.
  void Fill();
  void Free();

 private:
  std::filesystem::path dir_;
  std::filesystem::path saved_;
  bool mounted_ = false;
};
