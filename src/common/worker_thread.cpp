/*
 * Changes the calling thread's signal mask for a scope.
 */
#include "common/worker_thread.hpp"

namespace common {

AsyncSignalsBlocked::AsyncSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGWINCH}) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

// Restores the whole saved mask, so signals that were already blocked before stay blocked.
AsyncSignalsBlocked::~AsyncSignalsBlocked() {
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace common
