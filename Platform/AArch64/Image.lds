/* Layout of every aarch64 image: a static PIE linked at 0 whose sections
   land where Tools/elf2pe puts them in the PE32+ file, so that ELF virtual
   addresses are image RVAs. The first page is left for the PE headers. */
ENTRY(_ModuleEntryPoint)

PHDRS
{
  text PT_LOAD FILEHDR PHDRS FLAGS(5);
  data PT_LOAD FLAGS(6);
  dynamic PT_LOAD FLAGS(6);
  records PT_LOAD FLAGS(4);
  dynamic_table PT_DYNAMIC FLAGS(6);
}

SECTIONS
{
  . = SIZEOF_HEADERS;
  .text : ALIGN(0x1000) {
    *(.text.unlikely .text.unlikely.*)
    *(.text.startup .text.startup.*)
    *(.text.hot .text.hot.*)
    *(.text .stub .text.*)
    /* Read-only data shares the code section: it needs no relocation. */
    *(.rodata .rodata.* .srodata .srodata.*)
  } :text

  . = ALIGN(0x1000);
  .data : ALIGN(0x1000) {
    *(.data.rel.ro.local* .data.rel.ro .data.rel.ro.*)
    *(.got) *(.got.plt) *(.igot.plt)
    *(.data .data.* .sdata .sdata.*)
  } :data
  .bss : ALIGN(16) {
    *(.sbss .sbss.* .bss .bss.* COMMON)
  } :data

  /* Dynamic-linking records follow the image; elf2pe reads them but does
     not load them. */
  . = ALIGN(0x1000);
  .dynamic : { *(.dynamic) } :dynamic :dynamic_table
  .rela.dyn : { *(.rela.dyn) *(.rela.*) } :records
  .relr.dyn : { *(.relr.dyn) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }

  /* Image entry runs no dynamic initializers, so there must be none. */
  .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
  .fini_array : { *(.fini_array .fini_array.* .dtors .dtors.*) }
  ASSERT(SIZEOF(.init_array) == 0, "image has dynamic initializers (a global with a non-constant constructor); the image entry does not run them")
  ASSERT(SIZEOF(.fini_array) == 0, "image has static destructors; an image never runs them")

  /DISCARD/ : {
    *(.interp) *(.note .note.*) *(.eh_frame) *(.eh_frame_hdr)
    *(.gnu.version*) *(.comment)
  }
}
