// The sections that spare_option bits add to the tombstone (record/options.h names the bits).
#pragma once

#include <stdint.h>

#include "common/status.h"
#include "record/options.h"
#include "snapshot/snapshot.h"

// The kind of fault, as the text after "Cause: ", or null when none applies. crashed_regs are the
// crashed thread's registers as the signal caught them.
const char* crash_cause(const ProcessSnapshot* snapshot, const RegisterSet* crashed_regs);
// "Cause: %s\n" when crash_cause names one; nothing otherwise.
StatusCode write_cause_line(const ProcessSnapshot* snapshot, const RegisterSet* crashed_regs, int fd);

// After the crashed thread's stack (bit 3): for each register x0..x29, lr, sp, pc whose value (its
// top byte cleared) has readable memory around it, "memory near NAME (MAP):" and up to 256 bytes
// from 32 below it, 16 to a line as words and characters, then an empty line.
StatusCode write_memory_near(const ProcessSnapshot* snapshot, const RegisterSet* regs, int fd);

// After a listed thread's head line (bit 0): its register block and "backtrace:" with its frames
// and an empty line, or one line saying its registers could not be read.
StatusCode write_thread_detail(const ProcessSnapshot* snapshot, const ThreadRecord* thread, int fd,
                               const RecordOptions* options);
