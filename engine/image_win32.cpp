// The image file on Windows: devices (NUL, COM1) are told apart only through an opened handle.
#include "engine/image_platform.h"

#include <io.h>
#include <stdlib.h>
#include <windows.h>

// Opens path for binary reading only when it is a regular disk file; on each failure it notes the
// cause in error, closes any stream it opened and returns null.
FILE* OpenRegularFile(const char* path, SystemError* error)
{
    DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        NoteSystemError(error, static_cast<int>(GetLastError()), nullptr);
        return nullptr;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        NoteSystemError(error, 0, "a folder, not a file");
        return nullptr;
    }
    // Cleared first so that a nonzero value after a failed fopen comes from this call.
    _doserrno = 0;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        // The C runtime keeps the system's own code beside its errno.
        if (_doserrno != 0)
            NoteSystemError(error, static_cast<int>(_doserrno), nullptr);
        else
            NoteSystemError(error, 0, "cannot open it");
        return nullptr;
    }
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    BY_HANDLE_FILE_INFORMATION info{};
    // A device name such as NUL passes the attribute check above; only the opened handle reports a
    // type other than FILE_TYPE_DISK.
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        NoteSystemError(error, 0, "not a regular file");
        std::fclose(file);
        return nullptr;
    }
    return file;
}

int64_t RegularFileLength(FILE* file, SystemError* error)
{
    int64_t length = -1;
    // Seeks to the end to read the 64-bit length, then rewinds so reading starts at byte 0; any
    // failed step gives -1.
    if (_fseeki64(file, 0, SEEK_END) != 0 || (length = _ftelli64(file)) < 0 || _fseeki64(file, 0, SEEK_SET) != 0) {
        NoteSystemError(error, 0, "cannot take its length");
        return -1;
    }
    return length;
}
