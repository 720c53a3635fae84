/*
 * Blocks SIGINT and SIGTERM, then leaves them to a detached thread, whose sigwait needs them
 * blocked; threads started later inherit the mask.
 */
#include "common/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace collector {

void stop_on_signals(std::function<void()> on_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_stop = std::move(on_stop)] {
    int signal_number = 0;
    sigwait(&set, &signal_number);
    on_stop();
  }).detach();
}

}  // namespace collector
