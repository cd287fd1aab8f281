/*
 * Writes card-image journals in all three forms and reads the pages back from the current form.
 * Put writes every multi-byte field low byte first, and every journal ends with WithJournalCrc,
 * the standard CRC-32 of all the bytes before it.
 */
#include "card_journal_bytes.h"

#include "emulator/emulator.h"

namespace {
void Put(std::vector<uint8_t>& j, uint64_t v, int bytes) {
  // Low byte first: v of 0x0102 over 2 bytes appends 0x02, then 0x01.
  for (int i = 0; i < bytes; ++i) j.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> WithJournalCrc(std::vector<uint8_t> j) {
  uint32_t crc = 0xFFFFFFFF;
  for (uint8_t b : j) {
    crc ^= b;
    // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // mixed in only then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  Put(j, ~crc, 4);
  return j;
}

namespace {

// withParts: the sums before of each page's parts follow its two sums.
std::vector<uint8_t> JournalBytes(char version, const std::vector<uint8_t>& image, const JournalPages& pages,
                                  bool withParts) {
  const uint32_t count = static_cast<uint32_t>(image.size() / CARD_PAGE_SIZE);
  // A page past the image's end counts as a sum of 0.
  auto sum = [&](uint32_t p) { return p < count ? CardPageSum(p, image.data() + size_t{p} * CARD_PAGE_SIZE) : 0; };
  uint64_t imageSum = 0;
  for (uint32_t p = 0; p < count; ++p) imageSum += sum(p);
  // Header: magic 4 bytes, count 4, size 8 and sum 8, so 24 bytes in all, the kHeader that
  // CardJournalPages skips.
  std::vector<uint8_t> j = {'L', 'M', 'J', static_cast<uint8_t>(version)};
  Put(j, pages.size(), 4);
  Put(j, image.size(), 8);
  Put(j, imageSum, 8);
  for (const auto& [page, bytes] : pages) {
    Put(j, page, 4);
    Put(j, sum(page), 8);
    Put(j, CardPageSum(page, bytes.data()), 8);
    if (withParts) {
      uint64_t parts[CARD_PAGE_PARTS] = {};
      if (page < count) CardPagePartSums(page, image.data() + size_t{page} * CARD_PAGE_SIZE, parts);
      for (uint64_t part : parts) Put(j, part, 8);
    }
    j.insert(j.end(), bytes.begin(), bytes.end());
  }
  return WithJournalCrc(j);
}

}  // namespace

std::vector<uint8_t> CardJournalBytes(const std::vector<uint8_t>& image, const JournalPages& pages) {
  return JournalBytes('3', image, pages, true);
}

std::vector<uint8_t> PreviousCardJournalBytes(const std::vector<uint8_t>& image, const JournalPages& pages) {
  return JournalBytes('2', image, pages, false);
}

JournalPages CardJournalPages(const std::vector<uint8_t>& journal) {
  // Every entry is read in the form with parts, and every page as exactly CARD_PAGE_SIZE bytes.
  // The loop stops when a whole entry no longer fits, which leaves out the closing 4-byte CRC.
  constexpr size_t kHeader = 24, kPageAt = 4 + 8 + 8 + 8 * CARD_PAGE_PARTS, kEntry = kPageAt + CARD_PAGE_SIZE;
  JournalPages pages;
  for (size_t at = kHeader; at + kEntry <= journal.size(); at += kEntry) {
    // The top byte is widened before its shift, so a byte of 128 or more is not shifted into the
    // sign bit of int.
    const uint32_t page = journal[at] | journal[at + 1] << 8 | journal[at + 2] << 16 | uint32_t{journal[at + 3]} << 24;
    pages.emplace_back(page, std::vector<uint8_t>(journal.begin() + static_cast<long>(at + kPageAt),
                                                  journal.begin() + static_cast<long>(at + kEntry)));
  }
  return pages;
}

std::vector<uint8_t> OldCardJournalBytes(const JournalPages& pages) {
  std::vector<uint8_t> j = {'L', 'M', 'J', '1'};
  Put(j, pages.size(), 4);
  for (const auto& [page, bytes] : pages) {
    Put(j, page, 4);
    j.insert(j.end(), bytes.begin(), bytes.end());
  }
  return WithJournalCrc(j);
}
