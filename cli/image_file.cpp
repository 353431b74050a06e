// The file kavo-upload sends: read whole, then turned from Intel HEX, S-record or ELF into the bytes
// objcopy -O binary would make, before any port is opened.
#include "cli/image_file.h"

#include <cstdio>
#include <string>

#include "cli/texts.h"
#include "common/state.h"
#include "engine/image_file.h"
#include "engine/protocol.h"

namespace {

std::string Hex(uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%08llx", static_cast<unsigned long long>(value));
    return text;
}

// "0x08000000-0x080012ff": the addresses the image's own bytes (not the padding) came from.
std::string AddressRange(const LoadedImage& loaded)
{
    return Hex(loaded.firstAddress) + "-" + Hex(loaded.firstAddress + static_cast<uint64_t>(loaded.image.fileLength) - 1);
}

// The first bytes of the file that tell its format (ELF's magic number).
constexpr size_t HEAD_BYTES = 4;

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
    if (!ProbeFile(options.file, &length, head, &headLength))
        return true;
    FirmwareFormat format = options.format != FormatAuto ? options.format : DetectFormat(options.file, head, headLength);
    if (format != FormatBinary || static_cast<uint64_t>(length) <= options.maxSize)
        return true;
    loaded->failure = FileNotReadable;
    loaded->reason = "the file is " + SizeText(static_cast<uint64_t>(length)) + ", more than the limit of " +
                     SizeText(options.maxSize) + " (--max-size raises the limit)";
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
    if (!LoadFirmwareImage(options.file, &loaded->image, &loaded->failure)) {
        loaded->reason = loaded->image.error.text;
        return false;
    }
    int32_t length = loaded->image.fileLength;
    loaded->format = options.format != FormatAuto ? options.format
                                                  : DetectFormat(options.file, g_pImage, static_cast<size_t>(length));
    if (loaded->format != FormatBinary) {
        FirmwareContents contents;
        if (!ConvertFirmware(g_pImage, static_cast<size_t>(length), loaded->format, options.gapFill, options.maxSize,
                             &contents)) {
            loaded->failure = FileNotReadable;
            loaded->reason = contents.error;
            return false;
        }
        ReleaseFirmwareImage();
        if (!SetFirmwareImage(contents.bytes.data(), contents.bytes.size(), &loaded->image)) {
            loaded->failure = OutOfMemory;
            loaded->reason = loaded->image.error.text;
            return false;
        }
        loaded->firstAddress = contents.firstAddress;
    }
    if (loaded->image.fileLength == 0) {
        // A build step that left an empty file must not pass on a production line.
        loaded->failure = FileNotReadable;
        loaded->reason = "the file is empty";
        return false;
    }
    return true;
}

std::string ImageOrigin(const LoadedImage& loaded)
{
    if (loaded.format == FormatBinary)
        return FormatName(loaded.format);
    return std::string(FormatName(loaded.format)) + " " + AddressRange(loaded);
}

std::string ImageCrcText(const LoadedImage& loaded)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x",
                  static_cast<unsigned>(Crc32(g_pImage, static_cast<size_t>(loaded.image.paddedLength))));
    return text;
}

int DescribeImage(const Options& options)
{
    LoadedImage loaded;
    int status = ExitSuccess;
    if (!LoadImageFile(options, &loaded)) {
        std::fprintf(stderr, "%s\nkavo-upload: %s: %s\n", OutcomeMessage(loaded.failure), Printable(options.file).c_str(),
                     loaded.reason.c_str());
        status = ExitFile;
    } else {
        int32_t padded = loaded.image.paddedLength;
        std::printf("file: %s\nformat: %s\n", Printable(options.file).c_str(), FormatName(loaded.format));
        if (loaded.format != FormatBinary)
            std::printf("addresses: %s\n", AddressRange(loaded).c_str());
        std::printf("bytes: %d (padded to %d, %d blocks)\ncrc32: %s (of the padded image)\n",
                    static_cast<int>(loaded.image.fileLength), static_cast<int>(padded),
                    static_cast<int>(padded / BLOCK_SIZE), ImageCrcText(loaded).c_str());
    }
    ReleaseFirmwareImage();
    return status;
}
