// Stand-ins for the sections that are still being written elsewhere, so that the record links.
// Weak, so that the real definitions win; this file goes once they exist.
#include "record/record.h"

__attribute__((weak)) StatusCode write_open_files(int32_t, int) { return STATUS_OK; }
__attribute__((weak)) StatusCode write_memory_info(int32_t, int) { return STATUS_OK; }
