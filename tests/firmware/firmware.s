# A few hundred bytes of code, constants, initialised data that runs in RAM, and zeroed data.
    .text
    .globl _start
_start:
    .rept 77
    nop
    .endr
    .byte 0x12, 0x34, 0x56
    .section .rodata
    .ascii "kavo firmware constants"
    .data
    .long 0xdeadbeef, 0x01020304, 0xffffffff
    .ascii "runs in RAM, stored in flash"
    .bss
    .space 4096
