// Comparing the CPU cost of two pieces of work so that the figure holds on a busy machine.
//
// Separate benchmark runs are skewed by whatever else the machine does, one way for one run and
// another way for the next. Here the pair is measured interleaved, a batch of one then a batch of
// the other (in alternating order), many times over, and the median of the per-round ratios is the
// answer.
#pragma once

#include <time.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace vantorel::bench {

// CPU time of the calling thread, user and kernel, in seconds.
inline double threadCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// CPU seconds per call of f over a batch of n calls.
inline double perCall(const std::function<void()>& f, int n) {
  const double start = threadCPUSeconds();
  for (int i = 0; i < n; ++i) f();
  return (threadCPUSeconds() - start) / n;
}

// The median over `rounds` rounds of cost(a) / cost(b); a round runs about 20 ms of CPU of each.
inline double medianRatio(const std::function<void()>& a, const std::function<void()>& b, int rounds = 61) {
  auto batch = [](const std::function<void()>& f) {
    f();  // warm
    const double once = std::max(perCall(f, 3), 1e-7);
    return std::clamp(static_cast<int>(0.02 / once), 1, 100000);
  };
  const int na = batch(a), nb = batch(b);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double ta = 0, tb = 0;
    if (r % 2 == 0) {
      ta = perCall(a, na);
      tb = perCall(b, nb);
    } else {
      tb = perCall(b, nb);
      ta = perCall(a, na);
    }
    if (tb > 0) ratios.push_back(ta / tb);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios.empty() ? 0 : ratios[ratios.size() / 2];
}

}  // namespace vantorel::bench
