// Card images for tests: a formatted standard 8 MB card with saves and files
// of chosen names, bytes, created stamps and hidden flags, made and read with
// the card's own file-system code. Use it while no virtual device has the
// image open (before VirtualDeviceHarness::Start or after Stop); a failure is
// reported as a test failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// The time stamp a save or file gets on the card (created and modified).
struct CardStamp {
  int year = 2000, month = 11, day = 13, hour = 17, minute = 9, second = 0;
};

// The bytes of an icon.sys of `size` bytes: the title at 192 and the three icon
// names (list, copy, delete) at 260, 324 and 388.
std::vector<uint8_t> IconSysBytes(const std::string& title, const std::string& list, const std::string& copy,
                                  const std::string& del, size_t size = 964);

class CardImageBuilder {
 public:
  // format: write a fresh formatted card at path; otherwise work on the image there.
  explicit CardImageBuilder(std::string path, bool format = true);

  // A save folder in the root.
  CardImageBuilder& AddSave(const std::string& name, CardStamp stamp = {}, bool hidden = false);
  // A file in a save folder that exists.
  CardImageBuilder& AddFile(const std::string& save, const std::string& name, const std::vector<uint8_t>& bytes,
                            CardStamp stamp = {}, bool hidden = false);

  // Rewrites a file of a save in place, as a game or another card tool does: the same
  // entry and first cluster, its chain grown to hold the new bytes (never shrunk), and
  // its length and modified stamp new.
  CardImageBuilder& RewriteFile(const std::string& save, const std::string& name, const std::vector<uint8_t>& bytes,
                                CardStamp modified = {});

  // Another tool's entry, rewritten as that tool writes it: the length field of the entry
  // of file in save (no file: the save's own entry in the root) says claimed.
  CardImageBuilder& ClaimLength(const std::string& save, const char* file, uint32_t claimed);

  // The bytes of a file on the card; empty (and a test failure) when it is missing.
  std::vector<uint8_t> ReadFile(const std::string& save, const std::string& name) const;
  // Every file of the card by "SAVE/NAME"; a finding of the card's check, a name held
  // twice or a file that cannot be read is a test failure.
  std::map<std::string, std::vector<uint8_t>> Files() const;
  // Names in the root (save empty) or in a save folder, in listing order.
  std::vector<std::string> List(const std::string& save = "") const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The bytes of the card image that make builds at the path it is handed, built once
// per test program under this name: cases that each start from the same card copy
// these instead of building it again. make must build the same card every time.
const std::vector<uint8_t>& CardMadeOnce(const std::string& name, const std::function<void(const std::string& path)>& make);
// Puts a card image's bytes at path as a new file, renamed into place as a format does.
void PutCardImage(const std::string& path, const std::vector<uint8_t>& bytes);
