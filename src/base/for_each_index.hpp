// Work over the indexes of a list, several at a time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace cvx {

// work(i) for every i below n, up to `atOnce` of them at the same time (the calling thread is one);
// returns when all are done.
template <class Work>
void forEachIndex(std::size_t n, int atOnce, Work work) {
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next++; i < n; i = next++) work(i);
  };
  const std::size_t helpers = std::min<std::size_t>(n, static_cast<std::size_t>(std::max(1, atOnce)));
  std::vector<std::jthread> threads;
  for (std::size_t i = 1; i < helpers; ++i) threads.emplace_back(drain);
  drain();
}

}  // namespace cvx
