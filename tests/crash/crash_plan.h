// What the crash tests put on the card and what the program they kill works on.
#pragma once

// The save that the operations change; the other saves must come through unchanged.
constexpr char kCrashTarget[] = "BASLUS-21050";
constexpr char kCrashOther[] = "BESLES-50000";
// The file that the file delete removes: the target's second file.
constexpr int kCrashDeletedFileIndex = 1;
