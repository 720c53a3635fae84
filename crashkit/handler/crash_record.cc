#include "crash_record.h"

// Byte loops instead of memcpy/memset: the encoder runs inside a signal handler, and the
// compiler may not turn these into calls we cannot vouch for there.
static void copy_bytes(uint8_t* dst, const void* src, size_t n) {
  const volatile uint8_t* s = (const volatile uint8_t*)src;
  for (size_t i = 0; i < n; i++) dst[i] = s[i];
}

void crash_record_encode(const CrashRecordFields* f, uint8_t* out) {
  volatile uint8_t* clear = out;
  for (size_t i = 0; i < CC_BLOCK_SIZE; i++) clear[i] = 0;

  crash_record_store_le32(out + CC_OFF_CRASHED_TID, (uint32_t)f->crashed_tid);
  if (f->siginfo) copy_bytes(out + CC_OFF_SIGINFO, f->siginfo, CC_SIGINFO_SIZE);
  if (f->ucontext) copy_bytes(out + CC_OFF_UCONTEXT, f->ucontext, CC_UCONTEXT_SIZE);
  crash_record_store_le64(out + CC_OFF_CRASH_TIME_US, f->crash_time_us);
  crash_record_store_le32(out + CC_OFF_API_LEVEL, (uint32_t)f->api_level);
  crash_record_store_le32(out + CC_OFF_PID, (uint32_t)f->pid);
  crash_record_store_le64(out + CC_OFF_START_TIME_US, f->start_time_us);
  crash_record_store_le64(out + CC_OFF_UTC_OFFSET_S, (uint64_t)f->utc_offset_s);
  for (int i = 0; i < (int)CC_OPTION_COUNT; i++)
    crash_record_store_le32(out + CC_OFF_OPTIONS + 4 * i, (uint32_t)f->options[i]);
  for (int i = 0; i < (int)CC_STRING_COUNT; i++)
    crash_record_store_le64(out + CC_OFF_STRING_LENGTHS + 8 * i, f->string_lengths[i]);
}
