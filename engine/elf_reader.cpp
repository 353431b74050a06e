// ELF files as objcopy -O binary takes them: the allocated sections with contents, each at its load
// address.
#include <algorithm>
#include <cstring>

#include "engine/firmware_pieces.h"

namespace {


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

} // namespace

bool ReadElf(const unsigned char* file, size_t length, const std::vector<std::string>& removed,
             const std::vector<std::string>& only, std::vector<Piece>* pieces, std::string* error)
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
        std::string name = SectionName(elf, names, section.name);
        if (std::find(removed.begin(), removed.end(), name) != removed.end() ||
            (!only.empty() && std::find(only.begin(), only.end(), name) == only.end()))
            continue;
        std::string where = "section " + name;
        if (!elf.Has(section.offset, section.size)) {
            *error = "truncated: " + where + " reaches past the file's end";
            return false;
        }
        const unsigned char* bytes = file + section.offset;
        pieces->push_back(Piece{LoadAddress(segments, section), std::vector<unsigned char>(bytes, bytes + section.size),
                                where});
    }
    if (pieces->empty()) {
        *error = removed.empty() && only.empty() ? "no loadable contents (no allocated section with data)"
                                                  : "no loadable contents left (-R and -j leave no section with data)";
        return false;
    }
    return true;
}
