// Files the virtual device and the card tool keep: written whole or not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "emulator/emulator.h"
#include "platform/device/virtual_device.h"

bool WriteFileAtomically(const std::string& path, const std::function<bool(FILE*)>& writer) {
  std::string tmp = path + ".XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return false;
  struct stat st;
  fchmod(fd, stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644);
  FILE* f = fdopen(fd, "w+b");
  if (!f) {
    close(fd);
    unlink(tmp.c_str());
    return false;
  }
  bool ok = writer(f) && std::fflush(f) == 0 && !std::ferror(f) && fsync(fileno(f)) == 0;
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool FormatCardImageFile(const std::string& path) {
  return WriteFileAtomically(path, [](FILE* f) {
    FILE* open = g_cardImage;
    g_cardImage = f;
    int r = McFormat();
    g_cardImage = open;
    return r == 0;
  });
}
