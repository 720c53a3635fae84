// The oracle file: what the demo knows about itself just before it crashes, as key=value
// lines, so tests can compare the tombstone against it. Written with stdio before the crash,
// never from the crash path.
#pragma once

#include <stdint.h>

#include <string>

void oracle_set_out_dir(const char* dir);
const char* oracle_out_dir();

void oracle_add(const char* key, const std::string& value);
void oracle_addf(const char* key, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void oracle_add_hex(const char* key, uint64_t value);
// One expected frame, innermost first: function name ("?" for code without a name) and the
// file name of the object that holds it.
void oracle_frame(const char* function, const char* object);
// The expected signal line values.
void oracle_signal(int signo, int code);
void oracle_signal_fault(int signo, int code, uint64_t fault_addr);

// Lists only these threads in the oracle instead of every thread of the process.
void oracle_only_threads(const int* tids, int count);

// Writes oracle.txt: the scenario, pid, crashed_tid, every thread of the process (tid and
// name at this moment), then everything added so far. crashed_tid 0 means none.
bool oracle_commit(const char* scenario, int crashed_tid);
