// Loading the firmware file into g_pImage, zero-padded to whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/system_error.h"
#include "engine/outcome.h"

struct FirmwareImage {
    int32_t fileLength = 0;
    int32_t paddedLength = 0;
    SystemError error; // why the load failed: the system's reason, or ours ("not a regular file")
};

// Padded length for a file of fileLength bytes; false when it cannot be held in a signed 32-bit length.
bool PaddedLengthFor(int64_t fileLength, int32_t* paddedLength);

// Loads path into g_pImage (which must be null on entry). On failure returns false with *failure
// one of NoFileName, FileNotReadable, OutOfMemory and its reason in image->error; a buffer already
// allocated then stays in g_pImage for the caller's clean-up.
bool LoadFirmwareImage(const char* path, FirmwareImage* image, UploadOutcome* failure);

// Puts a copy of bytes into g_pImage (which must be null on entry), zero-padded to whole blocks;
// false with the reason in image->error when it is too large or there is no memory.
bool SetFirmwareImage(const unsigned char* bytes, size_t length, FirmwareImage* image);

// Frees g_pImage and sets it to null; harmless when nothing is held.
void ReleaseFirmwareImage();
