#include "kernels/parallel.hpp"

#include <algorithm>
#include <exception>
#include <vector>

namespace quorvel::kernels {

namespace {

// Joins every thread it holds when it goes out of scope, on every path: a
// joinable std::thread destroyed unjoined would end the process.
struct JoinAll {
  std::vector<std::thread> threads;
  ~JoinAll() {
    for (auto &t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

}  // namespace

unsigned thread_budget(unsigned requested) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned cap = std::min(cores, kMaxKernelThreads);
  return std::clamp(requested == 0 ? cores : requested, 1u, cap);
}

void run_shares(std::size_t n, unsigned shares,
                const std::function<void(unsigned, std::size_t, std::size_t)> &body,
                const ThreadStarter &start) {
  shares = std::max(1u, shares);
  std::vector<std::exception_ptr> errors(shares);
  auto run = [&](unsigned s) noexcept {
    try {
      body(s, n * s / shares, n * (s + 1) / shares);
    } catch (...) {
      errors[s] = std::current_exception();
    }
  };
  {
    JoinAll pool;
    pool.threads.reserve(shares - 1);
    unsigned s = 0;
    for (; s + 1 < shares; ++s) {
      try {
        if (start) {
          pool.threads.push_back(start([&run, s] { run(s); }));
        } else {
          pool.threads.emplace_back(run, s);
        }
      } catch (...) {
        break;  // no thread for this share: it and the rest run here
      }
    }
    for (; s < shares; ++s) run(s);
  }
  for (auto &e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace quorvel::kernels
