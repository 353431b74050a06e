// Reads the firmware file whole into g_pImage and pads it with zeros to whole blocks.
#include "engine/image.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/state.h"
#include "engine/protocol.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace {

#ifdef _WIN32
int Seek64(FILE* file, int64_t offset, int origin) { return _fseeki64(file, offset, origin); }
int64_t Tell64(FILE* file) { return _ftelli64(file); }
#else
int Seek64(FILE* file, int64_t offset, int origin) { return fseeko(file, offset, origin); }
int64_t Tell64(FILE* file) { return ftello(file); }
#endif

// Devices load as empty images (and "Done." follows with no firmware sent), and a FIFO without a
// writer blocks the open itself: only a regular file is firmware. Windows tells devices (NUL, COM1)
// apart only through an opened handle, so there the open is checked again.
bool IsRegularFile(const char* path)
{
#ifdef _WIN32
    DWORD attributes = GetFileAttributesA(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
#else
    struct stat info {};
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
#endif
}

bool IsOpenRegularFile(FILE* file)
{
#ifdef _WIN32
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    return GetFileType(handle) == FILE_TYPE_DISK && GetFileInformationByHandle(handle, &info)
        && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
#else
    // The path may have been replaced since it was looked at.
    struct stat info {};
    return fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
#endif
}

// The file's length from its end position, or -1 when it cannot be taken. 64-bit, so that a file
// past 2 GiB is seen as too large rather than wrapping into a small or negative length.
int64_t FileLength(FILE* file)
{
    if (!IsOpenRegularFile(file))
        return -1;
    if (Seek64(file, 0, SEEK_END) != 0)
        return -1;
    int64_t length = Tell64(file);
    if (Seek64(file, 0, SEEK_SET) != 0)
        return -1;
    return length;
}

} // namespace

bool PaddedLengthFor(int64_t fileLength, int32_t* paddedLength)
{
    if (fileLength < 0 || fileLength > INT32_MAX - (BLOCK_SIZE - 1))
        return false;
    *paddedLength = static_cast<int32_t>((fileLength + BLOCK_SIZE - 1) & ~int64_t{BLOCK_SIZE - 1});
    return true;
}

bool LoadFirmwareImage(const char* path, FirmwareImage* image, UploadOutcome* failure)
{
    if (path[0] == '\0') {
        *failure = NoFileName;
        return false;
    }
    FILE* file = IsRegularFile(path) ? std::fopen(path, "rb") : nullptr;
    if (file == nullptr) {
        *failure = FileNotReadable;
        return false;
    }

    bool ok = false;
    int64_t length = FileLength(file);
    int32_t padded = 0;
    if (length < 0) {
        *failure = FileNotReadable;
    } else if (!PaddedLengthFor(length, &padded)) {
        // No 32-bit loader can hold such an image; saying so beats sending a wrapped length.
        *failure = OutOfMemory;
    } else {
        // One byte more than needed, so an empty file still gets a real buffer.
        g_pImage = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(padded) + 1));
        if (g_pImage == nullptr) {
            *failure = OutOfMemory;
        } else {
            std::memset(g_pImage, 0, static_cast<size_t>(padded));
            // A short read would send zeros in place of firmware and still end in "Done.".
            if (length > 0 && std::fread(g_pImage, static_cast<size_t>(length), 1, file) != 1) {
                *failure = FileNotReadable;
            } else {
                image->fileLength = static_cast<int32_t>(length);
                image->paddedLength = padded;
                ok = true;
            }
        }
    }
    std::fclose(file);
    return ok;
}

void ReleaseFirmwareImage()
{
    std::free(g_pImage);
    g_pImage = nullptr;
}
