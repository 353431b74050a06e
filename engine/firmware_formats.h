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

// ELF by its magic number; Intel HEX and S-record by the file name's extension, or else by the file
// itself when every line of it is a record of one of them (*byContent); anything else raw. partial:
// file holds only the file's first part.
FirmwareFormat DetectFormat(const std::string& path, const unsigned char* file, size_t length, bool partial,
                            bool* byContent);

// How a file with addresses is turned into the image.
struct ConvertSettings {
    unsigned char gapFill = 0x00;            // between pieces of data
    uint64_t maxSize = 16u << 20;            // the widest span of addresses taken
    std::vector<std::string> removeSections; // ELF: left out (objcopy's -R)
    std::vector<std::string> onlySections;   // ELF: only these, when any (objcopy's -j)
};

struct FirmwareContents {
    uint64_t firstAddress = 0;       // the lowest address that holds data (0 for a raw file)
    std::vector<unsigned char> bytes; // from firstAddress on, gaps filled
    std::string error;               // why the file was refused: "line 12: checksum 0x3C, expected 0x3D"
    std::vector<std::string> warnings; // taken, but worth a word: records that overlap, a far ELF section
};

// Converts a whole file of format (not FormatAuto or FormatBinary), as objcopy -O binary does. An image
// that would span more than settings.maxSize bytes is refused. False with contents->error set.
bool ConvertFirmware(const unsigned char* file, size_t length, FirmwareFormat format, const ConvertSettings& settings,
                     FirmwareContents* contents);

// "300 bytes", "1.5 MiB": a size for a message.
std::string SizeText(uint64_t bytes);

// CRC-32 (the one of zip and Ethernet) of bytes.
uint32_t Crc32(const unsigned char* bytes, size_t length);
