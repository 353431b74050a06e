// The image file on POSIX: stat tells a regular file before it is opened, fstat after.
#include "engine/image_platform.h"

#include <sys/stat.h>

#include <cerrno>

namespace {

bool NoteNotRegular(const struct stat& info, SystemError* error)
{
    if (S_ISREG(info.st_mode))
        return false;
    if (S_ISDIR(info.st_mode))
        NoteSystemError(error, EISDIR, nullptr);
    else
        NoteSystemError(error, 0, "not a regular file");
    return true;
}

} // namespace

FILE* OpenRegularFile(const char* path, SystemError* error)
{
    struct stat info {};
    if (stat(path, &info) != 0) {
        NoteSystemError(error, errno, nullptr);
        return nullptr;
    }
    if (NoteNotRegular(info, error))
        return nullptr;
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr)
        NoteSystemError(error, errno, nullptr);
    return file;
}

int64_t RegularFileLength(FILE* file, SystemError* error)
{
    // The path may have been replaced since it was looked at.
    struct stat info {};
    if (fstat(fileno(file), &info) != 0) {
        NoteSystemError(error, errno, nullptr);
        return -1;
    }
    if (NoteNotRegular(info, error))
        return -1;
    int64_t length = -1;
    if (fseeko(file, 0, SEEK_END) != 0 || (length = ftello(file)) < 0 || fseeko(file, 0, SEEK_SET) != 0) {
        NoteSystemError(error, errno, "cannot take its length");
        return -1;
    }
    return length;
}
