// What the readers of firmware files share: pieces of data at addresses, where each came from in the
// file, and the readers themselves; firmware_formats.cpp lays the pieces out. Inside the engine only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Data at an address, and where in the file it came from, for an error that names it.
struct Piece {
    uint64_t address;
    std::vector<unsigned char> bytes;
    std::string where; // "line 12", "section .data"
};

// "0x0800FF00": an address for a message.
std::string HexAddress(uint64_t value, int digits);

// text_records.cpp
bool ReadIntelHex(const unsigned char* file, size_t length, std::vector<Piece>* pieces, std::string* error);
bool ReadSRecord(const unsigned char* file, size_t length, std::vector<Piece>* pieces, std::string* error);

// Whether the file is made of Intel HEX records (ihex) or S-records (srec) alone, line after line
// (partial: only a first part of the file, whose last line may be cut short, is at hand).
bool MadeOfRecords(const unsigned char* file, size_t length, bool intelHex, bool partial);

// elf_reader.cpp: the sections objcopy -O binary copies, at their load addresses; removed names none,
// and with only given, those alone (objcopy's -R and -j).
bool ReadElf(const unsigned char* file, size_t length, const std::vector<std::string>& removed,
             const std::vector<std::string>& only, std::vector<Piece>* pieces, std::string* error);
