// Timing helpers shared by the benchmarks.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

inline double Seconds(const std::function<void()>& run) {
  auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The USB full-speed bulk ceiling, the real device's rate: the reference of the
// benchmarks that move bytes through the device.
constexpr double kFullSpeedBytesPerSecond = 1216000.0;

// The CPUs the benchmark was started with.
inline const std::vector<int>& StartCpus() {
  static const std::vector<int> cpus = [] {
    std::vector<int> list;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) list.push_back(c);
    return list;
  }();
  return cpus;
}

// Pins the calling thread, and every thread it starts from now on, to the last n of
// the CPUs the benchmark was started with (all of them when n is 0 or too large).
// Returns the number of CPUs it runs on.
inline int PinToCpus(int n) {
  const std::vector<int>& cpus = StartCpus();
  if (n <= 0 || n > static_cast<int>(cpus.size())) n = static_cast<int>(cpus.size());
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int i = static_cast<int>(cpus.size()) - n; i < static_cast<int>(cpus.size()); ++i) CPU_SET(cpus[i], &set);
  return sched_setaffinity(0, sizeof set, &set) == 0 ? n : static_cast<int>(cpus.size());
}
