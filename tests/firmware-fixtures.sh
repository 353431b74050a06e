#!/usr/bin/env bash
# Makes the firmware files the format tests upload, each with binutils, and what GNU objcopy -O binary
# makes of it (the bytes the board must receive), plus broken files; lists them in DIR/cases.
#   firmware-fixtures.sh DIR
# A line of DIR/cases: "good NAME FILE ORACLE [OPTION...]" or "bad NAME FILE MESSAGE-START": the
# second line the uploader must print, after "kavo-upload: FILE: ".
set -euo pipefail
dir=${1:?usage: firmware-fixtures.sh DIR}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"

# $1 bytes of any value: each oracle is made from the same file as the upload.
bytes() { head -c "$1" /dev/urandom; }
good() { echo "good $*" >>cases; }
bad() { echo "bad $*" >>cases; }
# objcopy's binary of $1 (format $2), gaps filled with ${3:-0}.
oracle() { objcopy -I "$2" -O binary --gap-fill "${3:-0}" "$1" "$1.oracle"; }
# $1 as Intel HEX or S-record at address $3: $2 is ihex or srec, more objcopy options may follow.
place() { local in=$1 format=$2 address=$3 out=$4; shift 4; objcopy -I binary -O "$format" --change-addresses "$address" "$@" "$in" "$out"; }

bytes 64 one >one.bin
place one.bin ihex 0 one-block.hex
oracle one-block.hex ihex
good one-block one-block.hex one-block.hex.oracle

bytes 1000 odd >odd.bin
# Across a 64 KiB boundary: an extended linear address record in the middle.
place odd.bin ihex 0x0800FF00 odd-length.ihx
oracle odd-length.ihx ihex
good odd-length-across-64k odd-length.ihx odd-length.ihx.oracle

place odd.bin srec 0x1000 s1.s19
oracle s1.s19 srec
good srec-16-bit-addresses s1.s19 s1.s19.oracle
place odd.bin srec 0x20000 s2.s28
oracle s2.s28 srec
good srec-24-bit-addresses s2.s28 s2.s28.oracle
place odd.bin srec 0x08000000 s3.srec --srec-forceS3
oracle s3.srec srec
good srec-32-bit-addresses s3.srec s3.srec.oracle

# Two pieces with a gap between them, in one file (the first file's end record dropped).
bytes 100 first >first.bin
bytes 50 second >second.bin
place first.bin ihex 0x100 a.hex
place second.bin ihex 0x300 b.hex
{ grep -v '^:00000001FF' a.hex; cat b.hex; } >small-gap.hex
oracle small-gap.hex ihex
good small-gap small-gap.hex small-gap.hex.oracle
place first.bin srec 0x0 a.srec
place second.bin srec 0x10000 b.srec
{ grep -v '^S9' a.srec | grep -v '^S5'; grep -v '^S0' b.srec | grep -v '^S5'; } >large-gap.mot
oracle large-gap.mot srec 0xff
good large-gap-filled-ff large-gap.mot large-gap.mot.oracle --gap-fill 0xff

# Records that overlap, as objcopy takes them: the later record wins where the bytes differ. A real
# file from Debian's arduino-core-avr (optiboot has one), and a small one.
optiboot=/usr/share/arduino/hardware/arduino/avr/bootloaders/optiboot/optiboot_atmega328.hex
cp "$optiboot" optiboot_atmega328.hex
oracle optiboot_atmega328.hex ihex
good arduino-optiboot-overlapping optiboot_atmega328.hex optiboot_atmega328.hex.oracle
printf ':020000001122CB\n:02000100334486\n:00000001FF\n' >overlap.hex
oracle overlap.hex ihex
good overlapping-later-wins overlap.hex overlap.hex.oracle

# Record files under other names are told by what they hold: Intel HEX named .bin, Arduino's .eep.
cp odd-length.ihx hex-named.bin
good hex-named-bin hex-named.bin odd-length.ihx.oracle
cp one-block.hex eeprom-data.eep
good arduino-eep eeprom-data.eep one-block.hex.oracle
cp s1.s19 srec-named.dat
good srec-named-dat srec-named.dat s1.s19.oracle

# An extended segment record (02) and an extended linear one (04) in one file, in either order: objcopy
# adds both bases to each data record's offset.
printf ':020000021000EC\n:0400000001020304F2\n:020000040001F9\n:0400100005060708D2\n:00000001FF\n' >segment-then-linear.hex
oracle segment-then-linear.hex ihex
good segment-then-linear segment-then-linear.hex segment-then-linear.hex.oracle
printf ':020000040001F9\n:0400000001020304F2\n:020000020010EC\n:0400100005060708D2\n:00000001FF\n' >linear-then-segment.hex
oracle linear-then-segment.hex ihex
good linear-then-segment linear-then-segment.hex linear-then-segment.hex.oracle

# ELF from a real assembler and linker: .data stored after the code, .bss never sent.
as --32 -o firmware32.o "$here/firmware/firmware.s"
ld -m elf_i386 -T "$here/firmware/flash.ld" --build-id=none -o firmware32.elf firmware32.o
objcopy -O binary firmware32.elf firmware32.elf.oracle
good elf32-data-loaded-apart firmware32.elf firmware32.elf.oracle
as --64 -o firmware64.o "$here/firmware/firmware.s"
ld -m elf_x86_64 -T "$here/firmware/flash.ld" --build-id=none -o firmware64.elf firmware64.o
objcopy -O binary firmware64.elf firmware64.elf.oracle
good elf64 firmware64.elf firmware64.elf.oracle
# The allocated flag set on the symbol table, its strings and the section names: objcopy still leaves
# them out (their headers' flags words, 8 bytes into each 40-byte ELF32 section header).
cp firmware32.elf tables-allocated.elf
headers=$(readelf -h tables-allocated.elf | sed -n 's/.*Start of section headers: *\([0-9]*\).*/\1/p')
for name in .symtab .strtab .shstrtab; do
    index=$(readelf -S -W tables-allocated.elf | sed -n "s/^ *\[ *\([0-9]*\)\] $name .*/\1/p")
    printf '\x02' | dd of=tables-allocated.elf bs=1 seek=$((headers + index * 40 + 8)) conv=notrunc status=none
done
objcopy -O binary tables-allocated.elf tables-allocated.elf.oracle
cmp -s tables-allocated.elf.oracle firmware32.elf.oracle
good elf-tables-allocated tables-allocated.elf tables-allocated.elf.oracle
objcopy -I binary -O elf32-big --change-addresses 0x4000 odd.bin big-endian.o
objcopy -I elf32-big -O binary big-endian.o big-endian.o.oracle
good elf32-big-endian big-endian.o big-endian.o.oracle
# An AVR's layout: .eeprom far from the code; objcopy's -R leaves it out and -j takes one section alone.
ld -m elf_i386 -T "$here/firmware/eeprom.ld" --build-id=none -o eeprom.elf firmware32.o
objcopy -O binary -R .eeprom eeprom.elf eeprom.elf.oracle
good elf-eeprom-removed eeprom.elf eeprom.elf.oracle -R .eeprom
objcopy -O binary -j .text eeprom.elf eeprom-text.elf.oracle
good elf-only-text eeprom.elf eeprom-text.elf.oracle --only-section .text
# An ELF named like a hex file is still taken by its magic number... unless the format is forced.
cp firmware32.elf named-wrongly.hex
good elf-by-magic named-wrongly.hex firmware32.elf.oracle
good forced-bin odd-length.ihx odd-length.ihx --format bin

# Broken files: each refused with where and what, before the port is opened.
printf ':0100000000FE\n:00000001FF\n' >checksum.hex
bad checksum checksum.hex "line 1: checksum 0xFE, expected 0xFF"
printf ':10000000G0000000000000000000000000000000F0\n' >not-hex.hex
bad not-hex-digit not-hex.hex "line 1: 'G' is not a hex digit"
printf ':10000000AABB\n' >short.hex
bad short-record short.hex "line 1: the record is shorter than its length says"
printf ':00000006FA\n' >type.hex
bad unknown-type type.hex "line 1: unknown record type 0x06"
{ grep -v '^S5' s1.s19 | grep -v '^S9'; echo S5030009F3; } >count.s19
bad wrong-count count.s19 "line $(($(grep -vc '^S5\|^S9' s1.s19) + 1)): the count record says 9 data records"
: >empty.s
as --32 -o nothing.o empty.s
bad elf-without-contents nothing.o "no loadable contents"
head -c 300 firmware32.elf >truncated.elf
bad truncated-elf truncated.elf "truncated: "
{ grep -v '^:00000001FF' one-block.hex; place one.bin ihex 0x08000000 far.hex; cat far.hex; } >giant.hex
bad giant giant.hex "data at 0x00000000 and at 0x08000000 span 128.0 MiB"
