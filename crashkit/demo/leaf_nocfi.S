// A leaf function with no call-frame information at all: the unwinder has to take the link
// register to find its caller.
  .text
  .global demo_leaf_nocfi
  .type demo_leaf_nocfi, %function
  .p2align 2
demo_leaf_nocfi:
  mov x9, xzr
  str w0, [x9]
  ret
  .size demo_leaf_nocfi, .-demo_leaf_nocfi

  .section .note.GNU-stack,"",%progbits
