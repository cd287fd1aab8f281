/*
 * Parses the URL-encoded posts of the pages. Selections are found by prefix and read as decimal
 * numbers, hidden number fields follow their name and '=', and text fields are percent-decoded
 * into 17-byte buffers. Every reader returns false and leaves the decision to the caller's message
 * instead of guessing.
 */
#include "app/form_protocol.h"

#include <cstring>

const char* const kInvalidSelectionMessage =
    "The selection does not match the list on the page. Please show the page again and reselect.";
const char* const kIncompleteFormMessage =
    "The page sent an incomplete form. Please show the page again and retry.";

namespace {
// Nine digits keep n below 1,000,000,000, which fits an int.
constexpr int kMaxDigits = 9;

// Hex digit values of the characters '0' to 'F'; the seven between '9' and 'A' count 0.
int HexValue(char c, bool* ok) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c > '9' && c < 'A') return 0;
  *ok = false;
  return 0;
}
}  // namespace

bool ReadFormNumber(const char* p, int* value, const char** end) {
  int digits = 0;
  long n = 0;
  while (p[digits] >= '0' && p[digits] <= '9') {
    // A tenth digit makes the whole number fail instead of being cut.
    if (digits == kMaxDigits) return false;
    n = n * 10 + (p[digits] - '0');
    ++digits;
  }
  if (digits == 0) return false;
  *value = static_cast<int>(n);
  if (end) *end = p + digits;
  return true;
}

bool CollectSelections(const char* post, const char* prefix, std::vector<int>* numbers, const char* from) {
  numbers->clear();
  if (!post) return true;
  const size_t prefixLength = std::strlen(prefix);
  const char* cursor = from ? from : post;
  // The prefix may occur anywhere. "MCDAT3=on&MCDAT12=on" gives 3, then 12.
  while ((cursor = std::strstr(cursor, prefix)) != nullptr) {
    cursor += prefixLength;
    int n;
    if (!ReadFormNumber(cursor, &n, &cursor)) return false;
    numbers->push_back(n);
  }
  return true;
}

bool SelectionsInRange(const std::vector<int>& numbers, int low, int high) {
  for (int n : numbers)
    if (n < low || n > high) return false;
  return true;
}

bool ReadFormFieldNumber(const char* post, const char* field, int* value, const char** end, const char* from) {
  if (!post) return false;
  const char* p = std::strstr(from ? from : post, field);
  if (!p) return false;
  p += std::strlen(field);
  if (*p != '=') return false;
  return ReadFormNumber(p + 1, value, end);
}

bool DecodeFormText(const char* post, const char* field, char out[17], const char** end, const char* from) {
  out[0] = '\0';
  if (!post) return false;
  const char* p = std::strstr(from ? from : post, field);
  if (!p) return false;
  p += std::strlen(field);
  if (*p != '=') return false;
  ++p;
  int length = 0;
  // The value must end with '&': a field that is last in the post fails.
  while (*p != '&') {
    if (*p == '\0') return false;
    char c;
    if (*p == '%') {
      // p[2] is tested only when p[1] is not the NUL, so the read never goes past the end.
      bool ok = p[1] != '\0' && p[2] != '\0';
      int hi = ok ? HexValue(p[1], &ok) : 0;
      int lo = ok ? HexValue(p[2], &ok) : 0;
      if (!ok) return false;
      c = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else if (*p == '+') {
      c = ' ';
      ++p;
    } else {
      c = *p++;
    }
    // Text past 16 characters is still decoded, only not stored, so *end lands on the value's real
    // '&'.
    if (length < 16) out[length++] = c;
  }
  out[length] = '\0';
  if (end) *end = p;
  return true;
}
