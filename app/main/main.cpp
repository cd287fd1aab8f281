// The program: the browser host shows the main window, the USB driver
// stand-in finds the device, and the framework runs the application.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "app/lumio_app.h"
#include "app/lumio_view.h"
#include "platform/device/virtual_device.h"
#include "platform/framework/browser_host.h"
#include "platform/usbio/usbio.h"

namespace {
// Browser tests make the virtual device misbehave: LUMIO_TEST_DEVICE_FAULT
// holds the faults (see ParseDeviceFaults), for example "silent" (it stops
// answering at once), "card-status=1" (its first card-status answer) or
// "spoil-verdict@18#2" (it refuses the second code-list write). Once the device
// is silent, waits time out at once.
std::shared_ptr<VirtualDevice> ApplyTestDeviceFault() {
  const char* text = std::getenv("LUMIO_TEST_DEVICE_FAULT");
  const char* dir = std::getenv("LUMIO_VIRTUAL_DEVICE");
  if (!text || !*text || !dir || !*dir) return nullptr;
  std::vector<DeviceFault> faults;
  if (!ParseDeviceFaults(text, &faults)) {
    std::fprintf(stderr, "lumio: LUMIO_TEST_DEVICE_FAULT=%s is not a list of device faults.\n", text);
    return nullptr;
  }
  std::shared_ptr<VirtualDevice> device = OpenVirtualDevice(dir);
  if (!device) return nullptr;
  device->OnSilenced([] { Win32SetInstantTimeouts(true); });
  for (const DeviceFault& fault : faults) {
    if (fault.kind == DeviceFaultKind::kStopAnswering && fault.code == 0 && fault.nth == 1) {
      device->StopAnswering(true);
      Win32SetInstantTimeouts(true);
    } else {
      device->AimFault(fault);
    }
  }
  return device;
}

// One program per folder: the data folder and the virtual device's folder are
// locked before anything in them is touched. Lock files that are there are
// taken first, so a program that finds a folder in use has created nothing.
// A Lumio whose window has closed is waited for while it ends.
bool LockFolders(const std::vector<std::string>& folders, std::list<FolderLock>* locks) {
  std::vector<std::string> todo = folders;
  const std::function<bool()> closingWait = FolderLock::ClosingWait();
  for (bool create : {false, true}) {
    std::vector<std::string> missing;
    for (const std::string& folder : todo) {
      FolderLock& lock = locks->emplace_back();
      bool told = false;
      const FolderLock::Result result = lock.Lock(folder, create, [&] {
        if (!told)
          std::fprintf(stderr, "Lumio is closing with this folder (process %ld); waiting for it to end: %s\n",
                       lock.holder(), folder.c_str());
        told = true;
        return closingWait();
      });
      if (result == FolderLock::kHeld && lock.holderClosing()) {
        std::fprintf(stderr,
                     "Lumio is still closing with this folder (process %ld); start Lumio again in a moment: %s\n",
                     lock.holder(), folder.c_str());
        return false;
      }
      if (result == FolderLock::kHeld) {
        if (lock.holder() > 0)
          std::fprintf(stderr, "Lumio is already running with this folder (process %ld): %s\n", lock.holder(),
                       folder.c_str());
        else
          std::fprintf(stderr, "Lumio is already running with this folder: %s\n", folder.c_str());
        return false;
      }
      if (result == FolderLock::kHeldByAnother) {
        std::fprintf(stderr,
                     "Another program holds the lock file %s; the Lumio it names (process %ld) has ended. Remove the "
                     "file once no Lumio runs with this folder, and start Lumio again.\n",
                     lock.path().c_str(), lock.holder());
        return false;
      }
      if (result == FolderLock::kNotALockFile) {
        std::fprintf(stderr,
                     "Lumio cannot lock its folder: %s is %s, not a lock file of yours. Lumio has changed nothing. "
                     "Remove it and start Lumio again.\n",
                     lock.path().c_str(), lock.found());
        return false;
      }
      if (result == FolderLock::kLocked) continue;
      const int error = lock.error();
      locks->pop_back();
      if (result == FolderLock::kNoLockFile)
        missing.push_back(folder);
      else if (error != ENOENT)  // no such folder: nothing in it to share
        std::fprintf(stderr, "lumio: warning: cannot lock %s (%s): a second Lumio could work in it too.\n",
                     folder.c_str(), std::strerror(error));
    }
    todo = missing;
  }
  for (FolderLock& lock : *locks) lock.NameHolder();
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    std::perror("lumio");
    return 1;
  }
  std::vector<std::string> folders = {std::string(cwd) + "/" + kDataFolder};
  const char* device = std::getenv("LUMIO_VIRTUAL_DEVICE");
  std::error_code same;
  if (device && *device && !std::filesystem::equivalent(folders[0], device, same)) folders.push_back(device);
  std::list<FolderLock> locks;
  if (!LockFolders(folders, &locks)) return 1;

  BrowserHost::Options options;
  options.baseDir = cwd;
  // A start that finds the folders held while this window is gone waits for this program to end.
  options.onWindow = [&locks](bool open) {
    for (FolderLock& lock : locks) lock.MarkClosing(!open);
  };
  BrowserHost host(options);
  if (!host.Start()) {
    std::fprintf(stderr, "lumio: cannot listen on 127.0.0.1.\n");
    return 1;
  }
  if (::geteuid() == 0)
    std::fprintf(stderr,
                 "lumio: warning: running as root. Lumio needs no root rights: the udev rule in the README gives "
                 "your user the device.\n");
  std::printf("Lumio is running at %s\n", host.Address().c_str());
  std::fflush(stdout);
  if (!std::getenv("LUMIO_NO_BROWSER")) host.OpenBrowser();

  AfxSetHost(&host);
  UsbioInstallDriver();
  const std::shared_ptr<VirtualDevice> faulty = ApplyTestDeviceFault();
  // The application object of the app library runs the program.
  if (AfxGetApp() != &theApp) return 1;
  const int code = AfxWinMain(argc, argv);
  host.Shutdown();
  AfxSetHost(nullptr);
  return code;
}
