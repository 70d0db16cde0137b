/*
 * These tests check run_shares, which splits the indices [0, n) among shares and calls the body
 * with a share number and a [first, last) range. Threads are started through an optional
 * ThreadStarter. visits counts hits per index with atomics, since shares run at the same time. The
 * tests require that every index is covered exactly once for any split, that the caller runs any
 * share whose thread fails to start, that an exception is rethrown only after all shares end, and
 * that thread_budget is clamped.
 */
#include <doctest/doctest.h>

#include <atomic>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "kernels/parallel.hpp"

using namespace quorvel::kernels;

namespace {

// Runs the shares and returns how often each index was visited.
std::vector<int> visits(std::size_t n, unsigned shares, const ThreadStarter &start = {}) {
  std::vector<std::atomic<int>> seen(n);
  run_shares(n, shares, [&](unsigned, std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) seen[i]++;
  }, start);
  std::vector<int> out;
  for (auto &s : seen) out.push_back(s.load());
  return out;
}

// A starter that starts `ok` threads and then fails as the system would.
ThreadStarter failing_after(unsigned ok, std::atomic<unsigned> &started) {
  // This starter throws the same system_error that a failed thread start raises once ok starts
  // have succeeded. Failed calls do not raise the count.
  return [ok, &started](std::function<void()> task) {
    if (started.load() >= ok) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    ++started;
    return std::thread(std::move(task));
  };
}

}  // namespace

TEST_CASE("every index runs exactly once, whatever the split") {
  struct Case { std::size_t n; unsigned shares; };
  for (Case c : {Case{0, 4}, Case{1, 8}, Case{7, 3}, Case{100, 1}, Case{100, 16}, Case{5, 0}}) {
    CAPTURE(c.n);
    CAPTURE(c.shares);
    CHECK(visits(c.n, c.shares) == std::vector<int>(c.n, 1));
  }
}

TEST_CASE("threads that cannot start leave their shares to the caller") {
  for (unsigned ok : {0u, 1u, 3u}) {
    CAPTURE(ok);
    std::atomic<unsigned> started{0};
    CHECK(visits(1000, 8, failing_after(ok, started)) == std::vector<int>(1000, 1));
    CHECK(started.load() == ok);
  }
}

TEST_CASE("an exception of one share reaches the caller after every share ended") {
  std::atomic<int> ended{0};
  auto body = [&](unsigned share, std::size_t, std::size_t) {
    if (share == 2) throw std::runtime_error("share 2 failed");
    ++ended;
  };
  CHECK_THROWS_WITH_AS(run_shares(80, 6, body), "share 2 failed", std::runtime_error);
  // Of six shares, five finished their body before share 2's exception reached the caller.
  CHECK(ended.load() == 5);
}

TEST_CASE("thread budget is at least one and capped") {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  CHECK(thread_budget(1) == 1);
  CHECK(thread_budget(0) == std::min(cores, kMaxKernelThreads));
  CHECK(thread_budget(1000000) == std::min(cores, kMaxKernelThreads));
}
