// Card-image journals written byte by byte, as the program writes them (for the
// image they are made for) and as older versions wrote them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

using JournalPages = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

// Magic "LMJ3", page count, the image's size and page sum, for each page its number,
// its sums before and after, the sums of its parts before and its bytes after, CRC-32.
// A page outside the image gets sums before of 0.
std::vector<uint8_t> CardJournalBytes(const std::vector<uint8_t>& image, const JournalPages& pages);
// The form of the version before: magic "LMJ2", no sums of parts.
std::vector<uint8_t> PreviousCardJournalBytes(const std::vector<uint8_t>& image, const JournalPages& pages);
// The older form: magic "LMJ1", page count, pages with their numbers, CRC-32.
std::vector<uint8_t> OldCardJournalBytes(const JournalPages& pages);
// The pages a journal of the program's form holds, with their bytes after, in its order.
JournalPages CardJournalPages(const std::vector<uint8_t>& journal);
// Appends the CRC-32 of the bytes, as a journal ends.
std::vector<uint8_t> WithJournalCrc(std::vector<uint8_t> bytes);
