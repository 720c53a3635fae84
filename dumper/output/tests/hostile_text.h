// A text of the crashed process that tries to forge tombstone lines (a descriptor line, an empty line
// and a signal line of its own, then terminal controls), and the way the tombstone shows it.
#pragma once

constexpr char HOSTILE_TEXT[] = "x\n    fd 99: forged\n\nsignal 11 (SIGSEGV)\x01\x1b[2J\x7f";
constexpr char HOSTILE_SHOWN[] =
    "x\\012    fd 99: forged\\012\\012signal 11 (SIGSEGV)\\001\\033[2J\\177";
