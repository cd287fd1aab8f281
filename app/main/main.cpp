// The program: the browser host shows the main window, the USB driver
// stand-in finds the device, and the framework runs the application.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/lumio_app.h"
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
}  // namespace

int main(int argc, char** argv) {
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) {
    std::perror("lumio");
    return 1;
  }
  BrowserHost::Options options;
  options.baseDir = cwd;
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
