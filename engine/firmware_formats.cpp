// Readers for the three formats, each gathering pieces of data at addresses; one place then lays the
// pieces out as objcopy -O binary does, refusing overlaps and accidental giants.
#include "engine/firmware_formats.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Data at an address, and where in the file it came from, for an error that names it.
struct Piece {
    uint64_t address;
    std::vector<unsigned char> bytes;
    std::string where; // "line 12", "section .data"
};

std::string Hex(uint64_t value, int digits)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// ---- Text records, shared by Intel HEX and S-record ----

// The record's hex pairs after its first `skip` characters, or an error.
bool HexPairs(const std::string& line, size_t skip, std::vector<unsigned char>* bytes, std::string* error)
{
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    bytes->clear();
    for (size_t at = skip; at < line.size(); at += 2) {
        int high = digit(line[at]);
        int low = at + 1 < line.size() ? digit(line[at + 1]) : 0;
        if (high < 0 || low < 0) {
            char bad = high < 0 ? line[at] : line[at + 1];
            *error = bad >= 0x20 && bad < 0x7F ? std::string("'") + bad + "' is not a hex digit"
                                               : "byte " + Hex(static_cast<unsigned char>(bad), 2) + " is not a hex digit";
            return false;
        }
        if (at + 1 >= line.size()) {
            *error = "an odd number of hex digits";
            return false;
        }
        bytes->push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

// The file's lines without their line ends (LF or CR LF), numbered from 1.
std::vector<std::string> Lines(const unsigned char* file, size_t length)
{
    std::vector<std::string> lines;
    std::string line;
    for (size_t i = 0; i < length; ++i) {
        if (file[i] == '\n') {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(file[i]);
        }
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

uint64_t BigEndian(const unsigned char* bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// ---- Intel HEX ----

// The bases of the addresses that follow, as objcopy keeps them: an extended segment record (02) and
// an extended linear one (04) each set their own, and a data record's address is both plus its offset.
struct HexBases {
    uint64_t segment = 0;
    uint64_t linear = 0;
};

// One record: LL AAAA TT data CC.
bool IntelHexRecord(const std::vector<unsigned char>& record, HexBases* bases, bool* ended, std::vector<Piece>* pieces,
                    const std::string& where, std::string* error)
{
    if (record.size() < 5 || record.size() != 5u + record[0]) {
        *error = where + ": the record is " + (record.size() < 5u + (record.empty() ? 0 : record[0]) ? "shorter" : "longer") +
                 " than its length says";
        return false;
    }
    unsigned sum = 0;
    for (size_t i = 0; i + 1 < record.size(); ++i)
        sum += record[i];
    unsigned expected = (0x100 - (sum & 0xFF)) & 0xFF;
    if (record.back() != expected) {
        *error = where + ": checksum " + Hex(record.back(), 2) + ", expected " + Hex(expected, 2);
        return false;
    }
    const unsigned char* data = record.data() + 4;
    size_t count = record[0];
    uint64_t offset = BigEndian(record.data() + 1, 2);
    switch (record[3]) {
    case 0x00:
        if (count > 0)
            pieces->push_back(Piece{bases->linear + bases->segment + offset, std::vector<unsigned char>(data, data + count),
                                    where});
        return true;
    case 0x01: *ended = true; return true;
    case 0x02:
    case 0x04:
        if (count != 2) {
            *error = where + ": an address record holds 2 bytes, this one " + std::to_string(count);
            return false;
        }
        (record[3] == 0x02 ? bases->segment : bases->linear) = BigEndian(data, 2) << (record[3] == 0x02 ? 4 : 16);
        return true;
    case 0x03:
    case 0x05: return true; // where execution starts: nothing to place
    default: *error = where + ": unknown record type " + Hex(record[3], 2); return false;
    }
}

bool ReadIntelHex(const unsigned char* file, size_t length, std::vector<Piece>* pieces, std::string* error)
{
    std::vector<std::string> lines = Lines(file, length);
    HexBases bases;
    bool ended = false;
    std::vector<unsigned char> record;
    for (size_t n = 0; n < lines.size() && !ended; ++n) {
        const std::string& line = lines[n];
        std::string where = "line " + std::to_string(n + 1);
        if (line.empty())
            continue;
        if (line[0] != ':') {
            *error = where + ": a record starts with ':'";
            return false;
        }
        if (!HexPairs(line, 1, &record, error)) {
            *error = where + ": " + *error;
            return false;
        }
        if (!IntelHexRecord(record, &bases, &ended, pieces, where, error))
            return false;
    }
    return true;
}

// ---- S-record ----

bool ReadSRecord(const unsigned char* file, size_t length, std::vector<Piece>* pieces, std::string* error)
{
    static const int ADDRESS_BYTES[10] = {2, 2, 3, 4, -1, 2, 3, 4, 3, 2};
    std::vector<std::string> lines = Lines(file, length);
    std::vector<unsigned char> record;
    uint64_t dataRecords = 0;
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string& line = lines[n];
        std::string where = "line " + std::to_string(n + 1);
        if (line.empty())
            continue;
        if (line.size() < 2 || (line[0] != 'S' && line[0] != 's') || line[1] < '0' || line[1] > '9') {
            *error = where + ": a record starts with 'S' and its type digit";
            return false;
        }
        int type = line[1] - '0';
        if (ADDRESS_BYTES[type] < 0) {
            *error = where + ": unknown record type S" + std::to_string(type);
            return false;
        }
        if (!HexPairs(line, 2, &record, error)) {
            *error = where + ": " + *error;
            return false;
        }
        size_t addressBytes = static_cast<size_t>(ADDRESS_BYTES[type]);
        if (record.empty() || record.size() != 1u + record[0] || record[0] < addressBytes + 1) {
            *error = where + ": the record is " +
                     (record.empty() || record.size() < 1u + record[0] ? "shorter" : "longer") + " than its count says";
            return false;
        }
        unsigned sum = 0;
        for (size_t i = 0; i + 1 < record.size(); ++i)
            sum += record[i];
        unsigned expected = ~sum & 0xFF;
        if (record.back() != expected) {
            *error = where + ": checksum " + Hex(record.back(), 2) + ", expected " + Hex(expected, 2);
            return false;
        }
        uint64_t address = BigEndian(record.data() + 1, addressBytes);
        const unsigned char* data = record.data() + 1 + addressBytes;
        size_t count = record.size() - 2 - addressBytes;
        if (type >= 1 && type <= 3) {
            dataRecords += 1;
            if (count > 0)
                pieces->push_back(Piece{address, std::vector<unsigned char>(data, data + count), where});
        } else if ((type == 5 || type == 6) && address != dataRecords) {
            *error = where + ": the count record says " + std::to_string(address) + " data records, the file has " +
                     std::to_string(dataRecords);
            return false;
        } else if (type >= 7) {
            return true; // the start address ends the block
        }
    }
    return true;
}

// ---- ELF ----

// The file's fields as the header's class and byte order lay them out, every read checked against the end.
struct ElfReader {
    const unsigned char* file;
    size_t length;
    bool wide;   // ELFCLASS64
    bool little; // ELFDATA2LSB

    bool Has(uint64_t offset, uint64_t size) const { return offset <= length && size <= length - offset; }

    uint64_t Read(uint64_t offset, size_t size) const
    {
        uint64_t value = 0;
        for (size_t i = 0; i < size; ++i)
            value |= static_cast<uint64_t>(file[offset + (little ? i : size - 1 - i)]) << (8 * i);
        return value;
    }
    // A 32-bit field in ELF32 that is 64-bit in ELF64 (addresses, offsets, sizes).
    size_t Word() const { return wide ? 8 : 4; }
};

struct ElfSegment {
    uint64_t type, offset, vaddr, paddr, filesz, memsz;
};

struct ElfSection {
    uint64_t index, name, type, flags, address, offset, size, link;
};

constexpr uint32_t PT_LOAD_TYPE = 1;
constexpr uint32_t PT_TLS_TYPE = 7;
constexpr uint32_t SHT_NULL_TYPE = 0;
constexpr uint32_t SHT_SYMTAB_TYPE = 2;
constexpr uint32_t SHT_STRTAB_TYPE = 3;
constexpr uint32_t SHT_NOBITS_TYPE = 8;
constexpr uint64_t SHF_ALLOC_FLAG = 2;
constexpr uint64_t SHF_TLS_FLAG = 0x400;
constexpr uint32_t ET_DYN_TYPE = 3;

// The program headers, all of them: objcopy looks at more than the loadable ones.
bool ReadElfSegments(const ElfReader& elf, std::vector<ElfSegment>* segments, std::string* error)
{
    uint64_t phoff = elf.Read(elf.wide ? 0x20 : 0x1C, elf.Word());
    uint64_t phentsize = elf.Read(elf.wide ? 0x36 : 0x2A, 2);
    uint64_t phnum = elf.Read(elf.wide ? 0x38 : 0x2C, 2);
    if (phnum > 0 && (phentsize < (elf.wide ? 56u : 32u) || !elf.Has(phoff, phnum * phentsize))) {
        *error = "truncated: the program headers reach past the file's end";
        return false;
    }
    for (uint64_t i = 0; i < phnum; ++i) {
        uint64_t at = phoff + i * phentsize;
        if (elf.wide)
            segments->push_back({elf.Read(at, 4), elf.Read(at + 8, 8), elf.Read(at + 16, 8), elf.Read(at + 24, 8),
                                 elf.Read(at + 32, 8), elf.Read(at + 40, 8)});
        else
            segments->push_back({elf.Read(at, 4), elf.Read(at + 4, 4), elf.Read(at + 8, 4), elf.Read(at + 12, 4),
                                 elf.Read(at + 16, 4), elf.Read(at + 20, 4)});
    }
    return true;
}

bool ReadElfSections(const ElfReader& elf, std::vector<ElfSection>* sections, uint64_t* namesIndex, std::string* error)
{
    uint64_t shoff = elf.Read(elf.wide ? 0x28 : 0x20, elf.Word());
    uint64_t shentsize = elf.Read(elf.wide ? 0x3A : 0x2E, 2);
    uint64_t shnum = elf.Read(elf.wide ? 0x3C : 0x30, 2);
    *namesIndex = elf.Read(elf.wide ? 0x3E : 0x32, 2);
    if (shnum > 0 && (shentsize < (elf.wide ? 64u : 40u) || !elf.Has(shoff, shnum * shentsize))) {
        *error = "truncated: the section headers reach past the file's end";
        return false;
    }
    size_t word = elf.Word();
    for (uint64_t i = 0; i < shnum; ++i) {
        uint64_t at = shoff + i * shentsize;
        uint64_t flagsAt = at + 8, addressAt = flagsAt + word, offsetAt = addressAt + word, sizeAt = offsetAt + word;
        sections->push_back({i, elf.Read(at, 4), elf.Read(at + 4, 4), elf.Read(flagsAt, word), elf.Read(addressAt, word),
                             elf.Read(offsetAt, word), elf.Read(sizeAt, word), elf.Read(sizeAt + word, 4)});
    }
    return true;
}

// Whether segment holds section, as objcopy decides it: its file bytes inside the segment's, its
// addresses inside the segment's memory; thread-local sections in the thread-local segment only.
bool SegmentHolds(const ElfSegment& segment, const ElfSection& section)
{
    bool tls = (section.flags & SHF_TLS_FLAG) != 0;
    if (segment.type != (tls ? PT_TLS_TYPE : PT_LOAD_TYPE))
        return false;
    bool inFile = section.offset >= segment.offset && section.offset - segment.offset + section.size <= segment.filesz;
    bool inMemory = section.address >= segment.vaddr && section.address - segment.vaddr + section.size <= segment.memsz;
    return inFile && inMemory;
}

// Where objcopy stores a section: where its segment's bytes are stored, at the section's place among
// them in the file; or its own address, for a section in no segment, or where every segment's
// stored address is 0 (linkers that leave them so) and more than one is loaded.
uint64_t LoadAddress(const std::vector<ElfSegment>& segments, const ElfSection& section)
{
    size_t loaded = 0;
    bool anyStored = false;
    for (const ElfSegment& s : segments) {
        anyStored = anyStored || s.paddr != 0;
        loaded += !anyStored && s.type == PT_LOAD_TYPE && s.memsz != 0;
    }
    if (!anyStored && loaded > 1)
        return section.address;
    for (const ElfSegment& s : segments) {
        if (SegmentHolds(s, section))
            return s.paddr + (section.offset - s.offset);
    }
    return section.address;
}

// Whether objcopy -O binary copies the section: allocated, with contents, and a section of its own
// there (the symbol table, and the string tables of its names and of the section names, are taken for
// what they are whatever their flags say; only a shared object's allocated symbol table is a section).
bool CopiedByObjcopy(const ElfSection& section, bool shared, uint64_t namesIndex, uint64_t symbolStrings)
{
    if ((section.flags & SHF_ALLOC_FLAG) == 0 || section.type == SHT_NOBITS_TYPE || section.type == SHT_NULL_TYPE ||
        section.size == 0)
        return false;
    if (section.type == SHT_SYMTAB_TYPE)
        return shared;
    return section.type != SHT_STRTAB_TYPE || (section.index != namesIndex && section.index != symbolStrings);
}

std::string SectionName(const ElfReader& elf, const ElfSection* names, uint64_t nameOffset)
{
    std::string name;
    for (uint64_t at = nameOffset; names != nullptr && at < names->size && elf.Has(names->offset + at, 1) &&
                                   elf.file[names->offset + at] != 0;
         ++at)
        name += static_cast<char>(elf.file[names->offset + at]);
    return name.empty() ? "#" + std::to_string(nameOffset) : name;
}

bool ReadElfHeader(const unsigned char* file, size_t length, ElfReader* elf, std::string* error)
{
    if (length < 0x34 || file[4] < 1 || file[4] > 2 || file[5] < 1 || file[5] > 2) {
        *error = length < 0x34 ? "truncated: shorter than an ELF header" : "not a 32- or 64-bit ELF of known byte order";
        return false;
    }
    *elf = ElfReader{file, length, file[4] == 2, file[5] == 1};
    if (elf->wide && length < 0x40) {
        *error = "truncated: shorter than an ELF header";
        return false;
    }
    return true;
}

bool ReadElf(const unsigned char* file, size_t length, std::vector<Piece>* pieces, std::string* error)
{
    ElfReader elf{};
    std::vector<ElfSegment> segments;
    std::vector<ElfSection> sections;
    uint64_t namesIndex = 0;
    if (!ReadElfHeader(file, length, &elf, error) || !ReadElfSegments(elf, &segments, error) ||
        !ReadElfSections(elf, &sections, &namesIndex, error))
        return false;
    const ElfSection* names = namesIndex < sections.size() ? &sections[namesIndex] : nullptr;
    uint64_t symbolStrings = sections.size();
    for (const ElfSection& section : sections) {
        if (section.type == SHT_SYMTAB_TYPE)
            symbolStrings = section.link;
    }
    bool shared = elf.Read(0x10, 2) == ET_DYN_TYPE;
    for (const ElfSection& section : sections) {
        if (!CopiedByObjcopy(section, shared, namesIndex, symbolStrings))
            continue;
        std::string where = "section " + SectionName(elf, names, section.name);
        if (!elf.Has(section.offset, section.size)) {
            *error = "truncated: " + where + " reaches past the file's end";
            return false;
        }
        const unsigned char* bytes = file + section.offset;
        pieces->push_back(Piece{LoadAddress(segments, section), std::vector<unsigned char>(bytes, bytes + section.size),
                                where});
    }
    if (pieces->empty()) {
        *error = "no loadable contents (no allocated section with data)";
        return false;
    }
    return true;
}

// ---- Laying the pieces out ----

bool LayOut(std::vector<Piece>* pieces, unsigned char gapFill, uint64_t maxSize, FirmwareContents* contents)
{
    if (pieces->empty()) {
        contents->error = "no data records";
        return false;
    }
    std::stable_sort(pieces->begin(), pieces->end(), [](const Piece& a, const Piece& b) { return a.address < b.address; });
    uint64_t first = pieces->front().address;
    uint64_t end = first;
    const Piece* last = nullptr;
    uint64_t widestGap = 0;
    uint64_t afterWidestGap = first; // where the data beyond the widest gap starts
    for (const Piece& piece : *pieces) {
        if (piece.address < end) {
            contents->error = piece.where + ": data at " + Hex(piece.address, 8) + " overlaps data from " + last->where;
            return false;
        }
        if (piece.address - end > widestGap) {
            widestGap = piece.address - end;
            afterWidestGap = piece.address;
        }
        end = piece.address + piece.bytes.size();
        last = &piece;
    }
    if (end - first > maxSize) {
        contents->error = "data at " + Hex(first, 8) + " and at " + Hex(afterWidestGap, 8) + " span " +
                          SizeText(end - first) + ", more than the limit of " + SizeText(maxSize) +
                          " (a linker-script mistake? --max-size raises the limit)";
        return false;
    }
    contents->firstAddress = first;
    contents->bytes.assign(static_cast<size_t>(end - first), gapFill);
    for (const Piece& piece : *pieces)
        std::copy(piece.bytes.begin(), piece.bytes.end(), contents->bytes.begin() + static_cast<std::ptrdiff_t>(piece.address - first));
    return true;
}

bool EndsWith(const std::string& text, const char* ending)
{
    std::string lower = text;
    for (char& c : lower)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    size_t size = std::strlen(ending);
    return lower.size() >= size && lower.compare(lower.size() - size, size, ending) == 0;
}

} // namespace

const char* FormatName(FirmwareFormat format)
{
    switch (format) {
    case FormatAuto: return "auto";
    case FormatBinary: return "bin";
    case FormatIntelHex: return "ihex";
    case FormatSRecord: return "srec";
    case FormatElf: return "elf";
    }
    return "?";
}

bool FormatFromName(const std::string& name, FirmwareFormat* format)
{
    for (FirmwareFormat f : {FormatAuto, FormatBinary, FormatIntelHex, FormatSRecord, FormatElf}) {
        if (name == FormatName(f)) {
            *format = f;
            return true;
        }
    }
    return false;
}

FirmwareFormat DetectFormat(const std::string& path, const unsigned char* file, size_t length)
{
    if (length >= 4 && file[0] == 0x7F && file[1] == 'E' && file[2] == 'L' && file[3] == 'F')
        return FormatElf;
    for (const char* ending : {".hex", ".ihex", ".ihx"}) {
        if (EndsWith(path, ending))
            return FormatIntelHex;
    }
    for (const char* ending : {".srec", ".s19", ".s28", ".s37", ".mot"}) {
        if (EndsWith(path, ending))
            return FormatSRecord;
    }
    return FormatBinary;
}

bool ConvertFirmware(const unsigned char* file, size_t length, FirmwareFormat format, unsigned char gapFill,
                     uint64_t maxSize, FirmwareContents* contents)
{
    std::vector<Piece> pieces;
    bool read = false;
    if (format == FormatIntelHex)
        read = ReadIntelHex(file, length, &pieces, &contents->error);
    else if (format == FormatSRecord)
        read = ReadSRecord(file, length, &pieces, &contents->error);
    else if (format == FormatElf)
        read = ReadElf(file, length, &pieces, &contents->error);
    else
        contents->error = "not a format with addresses";
    return read && LayOut(&pieces, gapFill, maxSize, contents);
}

std::string SizeText(uint64_t bytes)
{
    char text[32];
    if (bytes >= (1u << 30))
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    else if (bytes >= (1u << 20))
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    else
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    return text;
}

uint32_t Crc32(const unsigned char* bytes, size_t length)
{
    static uint32_t table[256];
    static bool made = false;
    if (!made) {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
        made = true;
    }
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i)
        crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}
