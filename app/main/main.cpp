// The program: the browser host shows the main window, the USB driver
// stand-in finds the device, and the framework runs the application.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/lumio_app.h"
#include "platform/framework/browser_host.h"
#include "platform/usbio/usbio.h"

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
  std::printf("Lumio is running at %s\n", host.Address().c_str());
  std::fflush(stdout);
  if (!std::getenv("LUMIO_NO_BROWSER")) host.OpenBrowser();

  AfxSetHost(&host);
  UsbioInstallDriver();
  // The application object of the app library runs the program.
  if (AfxGetApp() != &theApp) return 1;
  const int code = AfxWinMain(argc, argv);
  host.Shutdown();
  AfxSetHost(nullptr);
  return code;
}
