// JumpToKernel(Entry, DeviceTree): x0 = device tree, x1..x3 = 0, branch to
// the entry. A kernel that returns finds an endless wait.
  .text
  .p2align 2
  .global JumpToKernel
  .hidden JumpToKernel
  .type JumpToKernel, %function
JumpToKernel:
  mov x16, x0
  mov x0, x1
  mov x1, xzr
  mov x2, xzr
  mov x3, xzr
  blr x16
1:
  wfe
  b 1b
  .size JumpToKernel, . - JumpToKernel
