// Notices of the virtual device about the card it opened, held until the program
// takes them.
#include <mutex>
#include <string>

#include "platform/device/virtual_device.h"

namespace {
std::mutex s_mutex;
std::string s_notice;
}  // namespace

void PostVirtualDeviceNotice(const std::string& text) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (s_notice.find(text) != std::string::npos) return;
  s_notice = s_notice.empty() ? text : s_notice + "\n" + text;
}

std::string TakeVirtualDeviceNotice() {
  std::lock_guard<std::mutex> lock(s_mutex);
  std::string text;
  text.swap(s_notice);
  return text;
}
