/*
 * Turns the spare_option word into booleans by testing bits 0 to 2 of an unsigned copy.
 */
#include "record/options.h"

SpareOptions spare_options_decode(int32_t spare_option) {
  const uint32_t bits = static_cast<uint32_t>(spare_option);
  SpareOptions out = {};
  out.other_threads_full = (bits & SPARE_OTHER_THREADS_FULL) != 0;
  out.frame_records = (bits & SPARE_FRAME_RECORDS) != 0;
  out.cause_line = (bits & SPARE_CAUSE_LINE) != 0;
  return out;
}
