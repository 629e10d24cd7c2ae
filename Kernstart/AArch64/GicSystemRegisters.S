// ArmEnableGicSystemRegisters: ICC_SRE_ELx.SRE = 1 at the current exception
// level when ID_AA64PFR0_EL1.GIC says the interface exists; x0 = 1 then,
// else 0. The registers are named by their encodings.
  .text
  .p2align 2
  .global ArmEnableGicSystemRegisters
  .hidden ArmEnableGicSystemRegisters
  .type ArmEnableGicSystemRegisters, %function
ArmEnableGicSystemRegisters:
  mrs x0, id_aa64pfr0_el1
  ubfx x0, x0, #24, #4
  cbz x0, 9f
  mrs x1, CurrentEL
  ubfx x1, x1, #2, #2
  cmp x1, #2
  b.eq 2f
  cmp x1, #3
  b.eq 3f
  mrs x2, S3_0_C12_C12_5          // ICC_SRE_EL1
  orr x2, x2, #1
  msr S3_0_C12_C12_5, x2
  b 8f
2:
  mrs x2, S3_4_C12_C9_5           // ICC_SRE_EL2
  orr x2, x2, #1
  msr S3_4_C12_C9_5, x2
  b 8f
3:
  mrs x2, S3_6_C12_C12_5          // ICC_SRE_EL3
  orr x2, x2, #1
  msr S3_6_C12_C12_5, x2
8:
  isb
  mov x0, #1
  ret
9:
  mov x0, #0
  ret
  .size ArmEnableGicSystemRegisters, . - ArmEnableGicSystemRegisters
