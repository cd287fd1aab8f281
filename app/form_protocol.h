// Reading the posted form data of the pages: selection values, the hidden
// number field and the two text fields of the check-in form.
#pragma once

#include <vector>

// Messages for posted data the program cannot accept; nothing is changed then.
extern const char* const kInvalidSelectionMessage;
extern const char* const kIncompleteFormMessage;

// Reads the decimal number that starts at p (every digit, so lists of 1000
// entries and more work). False when p holds no digit or the number is too long.
bool ReadFormNumber(const char* p, int* value, const char** end = nullptr);

// Every selection "<prefix><number>" in the post data from `from` (the start
// when null), in post order. False when a value after the prefix is not a number.
bool CollectSelections(const char* post, const char* prefix, std::vector<int>* numbers,
                       const char* from = nullptr);

// True when every number lies in [low, high].
bool SelectionsInRange(const std::vector<int>& numbers, int low, int high);

// The number of a hidden field ("GAMENUM=007"), searched from `from`.
// *end is set just past its digits. False when the field is missing or not a number.
bool ReadFormFieldNumber(const char* post, const char* field, int* value, const char** end,
                         const char* from = nullptr);

// The URL-decoded value of a text field ("GAMENAME=My+Save%2D1&"), searched from
// `from`, into out (at most 16 characters and a NUL; longer text is cut).
// *end is set to the '&' that ends the value. False when the field is missing,
// not ended by '&', or holds a '%' escape that is not two hexadecimal digits.
bool DecodeFormText(const char* post, const char* field, char out[17], const char** end,
                    const char* from = nullptr);
