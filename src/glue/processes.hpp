// Worker processes forked by a call: they belong to that call's process.
//
// Ctrl-C is the caller's to handle (it reaches the caller as
// KeyboardInterrupt; a worker killed half way through a queue operation could
// leave the caller waiting for ever), a termination handler the caller
// installed (one that closes its browser, say) is the caller's alone, and a
// worker never outlives its caller, however the caller ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace quorvel::glue {

// SIGINT held back in this thread for the scope, around the forks that start
// workers, so that no worker can die of Ctrl-C before it ignores it; a
// Ctrl-C meanwhile is delivered when the scope ends.
class SigintHeld {
 public:
  SigintHeld();
  ~SigintHeld();
  SigintHeld(const SigintHeld &) = delete;
  SigintHeld &operator=(const SigintHeld &) = delete;

 private:
  sigset_t previous_;
  bool held_ = false;
};

// The first step of a forked worker (the interpreter lock held): ends the
// process at once with `orphaned_status` when `parent` is gone already, asks
// to be killed when the parent ends (Linux), ignores SIGINT, puts SIGTERM
// back to its default action, and lets SIGINT through again.
void become_worker_of(pid_t parent, int orphaned_status);

}  // namespace quorvel::glue
