// The firmware file kavo-upload sends, in g_pImage as the board gets it, and what it came from.
#pragma once

#include <cstdint>
#include <string>

#include "cli/options.h"
#include "engine/firmware_formats.h"
#include "engine/image.h"
#include "engine/outcome.h"

// FILE as the upload sends it: in g_pImage, padded, with what it came from.
struct LoadedImage {
    FirmwareImage image;
    FirmwareFormat format = FormatBinary;
    uint64_t firstAddress = 0; // the address of the image's first byte in the file (0 for raw bytes)
    bool formatByContent = false; // told from what the file holds, not from its name
    std::vector<std::string> warnings; // taken, but worth a word: overlapping records, a far ELF section
    UploadOutcome failure = Completed;
    std::string reason;        // why it could not be loaded: the system's reason, or where and what
};

// The length of the file at path, none of it read; -1 when it cannot be opened as a file.
int64_t ImageFileLength(const char* path);

// Loads options.file into g_pImage as its format says; false with loaded->failure and ->reason set
// (g_pImage may then hold a buffer for the caller's clean-up). A raw file larger than --max-size is
// refused before it is read.
bool LoadImageFile(const Options& options, LoadedImage* loaded);

// "0x08000000-0x080012ff": the addresses the image's own bytes (not the padding) came from.
std::string AddressRange(const LoadedImage& loaded);

// "ihex 0x08000000-0x080012ff" for the progress line; "bin" for raw bytes.
std::string ImageOrigin(const LoadedImage& loaded);

// The CRC-32 of the padded image in g_pImage.
uint32_t ImageCrc(const LoadedImage& loaded);

// "0x1a2b3c4d": the CRC-32 of the padded image in g_pImage, which production lines compare with
// their release records. Worked out only where it is shown.
std::string ImageCrcText(const LoadedImage& loaded);

// --info FILE: what would be sent, with no port opened; the exit status (info.cpp).
int DescribeImage(const Options& options);
