// The file kavo-upload sends: read whole, then turned from Intel HEX, S-record or ELF into the bytes
// objcopy -O binary would make, before any port is opened.
#include "cli/image_file.h"

#include <cstdio>
#include <new>
#include <string>

#include "cli/texts.h"
#include "common/state.h"
#include "engine/image_platform.h"
#include "engine/protocol.h"

namespace {

// The first part of a file that tells its format: ELF's magic number, or the first lines of records.
constexpr size_t HEAD_BYTES = 4096;

// The file's length and its first bytes, none of the rest read; false when it cannot be opened as a
// file (the whole load then says why).
bool ProbeFile(const char* path, int64_t* length, unsigned char* head, size_t* headLength)
{
    SystemError error;
    FILE* file = OpenRegularFile(path, &error);
    if (file == nullptr)
        return false;
    *length = RegularFileLength(file, &error);
    *headLength = std::fread(head, 1, HEAD_BYTES, file);
    std::fclose(file);
    return *length >= 0;
}

// A raw image is its file: one larger than --max-size is refused from its size, before a byte of it is read.
bool RawImageFits(const Options& options, LoadedImage* loaded)
{
    int64_t length = 0;
    unsigned char head[HEAD_BYTES];
    size_t headLength = 0;
    if (!ProbeFile(options.file.c_str(), &length, head, &headLength))
        return true;
    bool byContent = false;
    FirmwareFormat format = options.format != FormatAuto ? options.format
                                                         : DetectFormat(options.file, head, headLength, true, &byContent);
    if (format != FormatBinary || static_cast<uint64_t>(length) <= options.maxSize)
        return true;
    loaded->failure = FileNotReadable;
    loaded->reason = "the file is " + SizeText(static_cast<uint64_t>(length)) + ", more than the limit of " +
                     SizeText(options.maxSize) + " (--max-size raises the limit)";
    return false;
}

// The file's records made into bytes; a file too large for this process's memory (a 32-bit one holds
// about 2 GiB in all) is refused as such, not ended by the allocator.
bool ConvertWithin(int32_t length, FirmwareFormat format, const ConvertSettings& settings, FirmwareContents* contents,
                   LoadedImage* loaded)
{
    try {
        if (ConvertFirmware(g_pImage, static_cast<size_t>(length), format, settings, contents))
            return true;
        loaded->failure = FileNotReadable;
        loaded->reason = contents->error;
    } catch (const std::bad_alloc&) {
        *contents = FirmwareContents{};
        loaded->failure = OutOfMemory;
        loaded->reason = "no memory for it";
    }
    return false;
}

} // namespace

int64_t ImageFileLength(const char* path)
{
    int64_t length = -1;
    unsigned char head[HEAD_BYTES];
    size_t headLength = 0;
    return ProbeFile(path, &length, head, &headLength) ? length : -1;
}

bool LoadImageFile(const Options& options, LoadedImage* loaded)
{
    if (!RawImageFits(options, loaded))
        return false;
    if (!LoadFirmwareImage(options.file.c_str(), &loaded->image, &loaded->failure)) {
        loaded->reason = loaded->image.error.text;
        return false;
    }
    int32_t length = loaded->image.fileLength;
    loaded->format = options.format != FormatAuto
                         ? options.format
                         : DetectFormat(options.file, g_pImage, static_cast<size_t>(length), false, &loaded->formatByContent);
    if (loaded->format != FormatBinary) {
        ConvertSettings settings{options.gapFill, options.maxSize, options.removeSections, options.onlySections};
        FirmwareContents contents;
        if (!ConvertWithin(length, loaded->format, settings, &contents, loaded))
            return false;
        ReleaseFirmwareImage();
        if (!SetFirmwareImage(contents.bytes.data(), contents.bytes.size(), &loaded->image)) {
            loaded->failure = OutOfMemory;
            loaded->reason = loaded->image.error.text;
            return false;
        }
        loaded->firstAddress = contents.firstAddress;
        loaded->warnings = contents.warnings;
    }
    if (loaded->format == FormatBinary && options.gapFillGiven)
        loaded->warnings.push_back("--gap-fill has no effect on a raw file: its bytes have no gaps between them");
    if (loaded->image.fileLength == 0) {
        // A build step that left an empty file must not pass on a production line.
        loaded->failure = FileNotReadable;
        loaded->reason = "the file is empty";
        return false;
    }
    return true;
}

std::string AddressRange(const LoadedImage& loaded)
{
    return AddressText(loaded.firstAddress) + "-" + AddressText(loaded.firstAddress + static_cast<uint64_t>(loaded.image.fileLength) - 1);
}

std::string ImageOrigin(const LoadedImage& loaded)
{
    if (loaded.format == FormatBinary)
        return FormatName(loaded.format);
    return std::string(FormatName(loaded.format)) + " " + AddressRange(loaded);
}

uint32_t ImageCrc(const LoadedImage& loaded)
{
    return Crc32(g_pImage, static_cast<size_t>(loaded.image.paddedLength));
}

std::string ImageCrcText(const LoadedImage& loaded)
{
    return CrcText(ImageCrc(loaded));
}
