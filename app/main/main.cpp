// Placeholder entry point until the application shell lands.
#include <cstdio>

int main() {
  std::puts("lumio: the application shell is not built yet.");
  return 0;
}
