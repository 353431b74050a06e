// Reads the firmware file whole into g_pImage and pads it with zeros to whole blocks.
#include "engine/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/state.h"
#include "engine/image_platform.h"
#include "engine/protocol.h"

bool PaddedLengthFor(int64_t fileLength, int32_t* paddedLength)
{
    if (fileLength < 0 || fileLength > INT32_MAX - (BLOCK_SIZE - 1))
        return false;
    *paddedLength = static_cast<int32_t>((fileLength + BLOCK_SIZE - 1) & ~int64_t{BLOCK_SIZE - 1});
    return true;
}

namespace {

// A zeroed buffer for length bytes padded to whole blocks, in g_pImage, and the two lengths.
bool AllocateImage(int64_t length, FirmwareImage* image)
{
    int32_t padded = 0;
    if (!PaddedLengthFor(length, &padded)) {
        // No 32-bit loader can hold such an image; saying so beats sending a wrapped length.
        NoteSystemError(&image->error, 0, "too large for the board's loader");
        return false;
    }
    // One byte more than needed, so an empty file still gets a real buffer.
    g_pImage = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(padded) + 1));
    if (g_pImage == nullptr) {
        NoteSystemError(&image->error, 0, "no memory for it");
        return false;
    }
    std::memset(g_pImage, 0, static_cast<size_t>(padded));
    image->fileLength = static_cast<int32_t>(length);
    image->paddedLength = padded;
    return true;
}

} // namespace

bool LoadFirmwareImage(const char* path, FirmwareImage* image, UploadOutcome* failure)
{
    ClearSystemError(&image->error);
    if (path[0] == '\0') {
        *failure = NoFileName;
        return false;
    }
    FILE* file = OpenRegularFile(path, &image->error);
    if (file == nullptr) {
        *failure = FileNotReadable;
        return false;
    }

    bool ok = false;
    int64_t length = RegularFileLength(file, &image->error);
    if (length < 0) {
        *failure = FileNotReadable;
    } else if (!AllocateImage(length, image)) {
        *failure = OutOfMemory;
    } else if (length > 0 && std::fread(g_pImage, static_cast<size_t>(length), 1, file) != 1) {
        // A short read would send zeros in place of firmware and still end in "Done.".
        NoteSystemError(&image->error, 0, "cannot read it whole");
        *failure = FileNotReadable;
    } else {
        ok = true;
    }
    std::fclose(file);
    return ok;
}

bool SetFirmwareImage(const unsigned char* bytes, size_t length, FirmwareImage* image)
{
    ClearSystemError(&image->error);
    if (!AllocateImage(static_cast<int64_t>(length), image))
        return false;
    if (length > 0)
        std::memcpy(g_pImage, bytes, length);
    return true;
}

void ReleaseFirmwareImage()
{
    std::free(g_pImage);
    g_pImage = nullptr;
}
