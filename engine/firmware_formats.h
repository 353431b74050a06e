// Firmware files as builds make them (Intel HEX, S-record, ELF) turned into the bytes the board gets:
// what GNU objcopy -O binary makes of the same file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum FirmwareFormat { FormatAuto, FormatBinary, FormatIntelHex, FormatSRecord, FormatElf };

// "auto", "bin", "ihex", "srec", "elf": objcopy's names.
const char* FormatName(FirmwareFormat format);
bool FormatFromName(const std::string& name, FirmwareFormat* format);

// ELF by its magic number; Intel HEX and S-record by the file name's extension; anything else raw.
FirmwareFormat DetectFormat(const std::string& path, const unsigned char* file, size_t length);

struct FirmwareContents {
    uint64_t firstAddress = 0;       // the lowest address that holds data (0 for a raw file)
    std::vector<unsigned char> bytes; // from firstAddress on, gaps filled
    std::string error;               // why the file was refused: "line 12: checksum 0x3C, expected 0x3D"
};

// Converts a whole file of format (not FormatAuto or FormatBinary). Gaps between data are filled with
// gapFill; an image that would span more than maxSize bytes is refused. False with contents->error set.
bool ConvertFirmware(const unsigned char* file, size_t length, FirmwareFormat format, unsigned char gapFill,
                     uint64_t maxSize, FirmwareContents* contents);

// "300 bytes", "1.5 MiB": a size for a message.
std::string SizeText(uint64_t bytes);

// CRC-32 (the one of zip and Ethernet) of bytes.
uint32_t Crc32(const unsigned char* bytes, size_t length);
