// Splitting a kernel's work over threads without ever taking the process
// down: the thread count is capped, every started thread is joined on every
// path, a thread that cannot be started leaves its share to the calling
// thread, and an exception of a share is carried to the caller after all
// shares have ended.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace quorvel::kernels {

// The most threads one kernel call starts, whatever it is asked for.
inline constexpr unsigned kMaxKernelThreads = 64;

// Threads a kernel call may use when asked for `requested` (0: one per core):
// at least 1, at most the machine's cores and kMaxKernelThreads.
unsigned thread_budget(unsigned requested);

// Starts a thread running `task` (tests replace it to make starting fail).
using ThreadStarter = std::function<std::thread(std::function<void()> task)>;

// Calls body(share, first, last) for `shares` contiguous shares of [0, n),
// share s covering [n*s/shares, n*(s+1)/shares): shares 0..shares-2 on threads
// of their own, the last on the calling thread, which then joins the others.
// Shares whose thread could not be started run on the calling thread too.
// Returns when every share has ended; if any body threw, rethrows the
// exception of the lowest such share.
void run_shares(std::size_t n, unsigned shares,
                const std::function<void(unsigned share, std::size_t first, std::size_t last)> &body,
                const ThreadStarter &start = ThreadStarter());

}  // namespace quorvel::kernels
