// What the image loader needs of the platform: a regular file opened for reading, and its length.
// engine/image_posix.cpp and engine/image_win32.cpp implement it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/system_error.h"

// path opened "rb" when it names a regular file; null with the reason in error otherwise. Devices
// would load as empty images and a FIFO without a writer blocks the open itself: only a regular
// file is firmware.
FILE* OpenRegularFile(const char* path, SystemError* error);

// The open file's length from its end position (64-bit, so that a file past 2 GiB is seen as too
// large rather than wrapping), the position back at the start; -1 with the reason in error.
int64_t RegularFileLength(FILE* file, SystemError* error);
