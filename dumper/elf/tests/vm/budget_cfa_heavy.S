// budget_cfa_heavy(n): recurses n times, then writes to address 0. Its call-frame information
// opens with 250,000 pairs of DW_CFA_remember_state and DW_CFA_restore_state, 500,000 instructions
// that the CFA program runs for every pc of the function (each pair copies a whole row twice): a
// recursion through it costs that much per frame to an unwinder that computes every row anew.
  .text
  .global budget_cfa_heavy
  .type budget_cfa_heavy, %function
  .p2align 2
budget_cfa_heavy:
  .cfi_startproc
  .rept 250000
  .cfi_escape 0x0a, 0x0b
  .endr
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  .cfi_offset 29, -16
  .cfi_offset 30, -8
  mov x29, sp
  cbz w0, 1f
  sub w0, w0, #1
  bl budget_cfa_heavy
  ldp x29, x30, [sp], #16
  ret
1:
  mov x9, xzr
  str w0, [x9]
  ldp x29, x30, [sp], #16
  ret
  .cfi_endproc
  .size budget_cfa_heavy, .-budget_cfa_heavy

  .section .note.GNU-stack,"",%progbits
