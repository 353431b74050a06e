/* An AVR's layout: code in flash from 0, and EEPROM data stored at 0x810000, far from it, in a section
   of its own that avr-gcc builds keep in the ELF and leave out of the flash image with -R .eeprom. */
MEMORY
{
    FLASH (rx)   : ORIGIN = 0x00000000, LENGTH = 32K
    EEPROM (rw)  : ORIGIN = 0x00810000, LENGTH = 1K
}
SECTIONS
{
    .text : { *(.text*) } > FLASH
    .rodata : { *(.rodata*) } > FLASH
    .eeprom : { BYTE(0x11) BYTE(0x22) BYTE(0x33) BYTE(0x44) } > EEPROM
    /DISCARD/ : { *(.note*) *(.comment) *(.eh_frame) *(.data*) *(.bss*) }
}
