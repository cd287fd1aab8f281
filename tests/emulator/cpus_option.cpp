// LUMIO_TEST_CPUS=N runs the emulator's tests, and every thread they start, on N CPUs.
#include <cstdlib>
#include <optional>

#include "cpu_pin.h"

namespace {
struct CpusOption {
  CpusOption() {
    if (const char* cpus = std::getenv("LUMIO_TEST_CPUS")) pin.emplace(std::atoi(cpus));
  }
  std::optional<CpuPin> pin;
} s_cpus;
}  // namespace
