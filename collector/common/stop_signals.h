// SIGINT and SIGTERM for the long-running commands: blocked in every thread, taken by one thread
// that runs the command's way of stopping.
#pragma once

#include <functional>

namespace collector {

// Call before starting any other thread. on_stop runs once, on that thread, at the first signal.
void stop_on_signals(std::function<void()> on_stop);

}  // namespace collector
