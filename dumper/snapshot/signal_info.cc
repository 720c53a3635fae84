// The crashed thread's siginfo_t, read from the bytes the crash handler passed on.
#include "common/bytes.h"
#include "snapshot/snapshot.h"

namespace {

bool carries_fault_address(int32_t signo, int32_t code) {
  // A SIGSEGV sent with kill or tgkill has a fault signal's number but no address, so the code is
  // tested before the number.
  if (code == CODE_SI_USER || code == CODE_SI_QUEUE || code == CODE_SI_TKILL) return false;
  switch (signo) {
    case SIGNAL_ILL:
    case SIGNAL_TRAP:
    case SIGNAL_BUS:
    case SIGNAL_FPE:
    case SIGNAL_SEGV:
      return true;
    default:
      return false;
  }
}

}  // namespace

SignalInfo signal_info_decode(const uint8_t* siginfo) {
  SignalInfo out = {};
  // Null gives an all-zero result, has_fault_address false included.
  if (siginfo == nullptr) return out;
  out.signo = static_cast<int32_t>(load_le32(siginfo + SIGINFO_SIGNO_OFFSET));
  out.code = static_cast<int32_t>(load_le32(siginfo + SIGINFO_CODE_OFFSET));
  out.has_fault_address = carries_fault_address(out.signo, out.code);
  // Address and sender overlay the same eight bytes, so both are filled regardless: pid 1234 with
  // uid 1000 also reads as address 0x3e8000004d2.
  out.fault_address = load_le64(siginfo + SIGINFO_ADDR_OFFSET);
  out.sender_pid = static_cast<int32_t>(load_le32(siginfo + SIGINFO_ADDR_OFFSET));
  out.sender_uid = load_le32(siginfo + SIGINFO_ADDR_OFFSET + 4);
  return out;
}
