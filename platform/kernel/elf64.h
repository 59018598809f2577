// ELF64 records as the module files use them (relocatable x86-64 objects).
#pragma once

#include <cstdint>

namespace elf {

// Fixed-layout structs and constants that let raw object-file bytes be copied or cast straight
// into typed records. The size asserts pin each table record to its on-disk size, so a changed
// field breaks the build rather than shifting every later entry. Small helpers split the packed
// info fields of symbols and relocations.
constexpr unsigned char kMagic[4] = {0x7f, 'E', 'L', 'F'};
constexpr int kClass64 = 2;
constexpr int kData2Lsb = 1;
constexpr uint16_t kTypeRel = 1;
constexpr uint16_t kMachineX86_64 = 62;

struct Header {
  unsigned char ident[16];
  uint16_t type;
  uint16_t machine;
  uint32_t version;
  uint64_t entry;
  uint64_t phoff;
  uint64_t shoff;
  uint32_t flags;
  uint16_t ehsize;
  uint16_t phentsize;
  uint16_t phnum;
  uint16_t shentsize;
  uint16_t shnum;
  uint16_t shstrndx;
};
static_assert(sizeof(Header) == 64);

struct Section {
  uint32_t name;
  uint32_t type;
  uint64_t flags;
  uint64_t addr;
  uint64_t offset;
  uint64_t size;
  uint32_t link;
  uint32_t info;
  uint64_t addralign;
  uint64_t entsize;
};
static_assert(sizeof(Section) == 64);

constexpr uint32_t kShtNull = 0, kShtProgbits = 1, kShtSymtab = 2, kShtStrtab = 3,
                   kShtRela = 4, kShtNote = 7, kShtNobits = 8, kShtRel = 9,
                   kShtGroup = 17, kShtSymtabShndx = 18;
constexpr uint64_t kShfWrite = 1, kShfAlloc = 2, kShfExec = 4;
// Values from kShnLoReserve up are markers, not positions in the section table, so test for them
// before indexing with a symbol's shndx.
constexpr uint16_t kShnUndef = 0, kShnLoReserve = 0xff00, kShnAbs = 0xfff1,
                   kShnCommon = 0xfff2, kShnXindex = 0xffff;

struct Symbol {
  uint32_t name;
  unsigned char info;
  unsigned char other;
  uint16_t shndx;
  uint64_t value;
  uint64_t size;
};
static_assert(sizeof(Symbol) == 24);
// An info byte of 0x12 splits into bind 1 (kStbGlobal) and type 2 (kSttFunc).
constexpr int symbol_bind(unsigned char info) { return info >> 4; }
constexpr int symbol_type(unsigned char info) { return info & 0xf; }
constexpr int kStbLocal = 0, kStbGlobal = 1, kStbWeak = 2;
constexpr int kSttNotype = 0, kSttObject = 1, kSttFunc = 2, kSttSection = 3, kSttFile = 4;

struct Rela {
  uint64_t offset;
  uint64_t info;
  int64_t addend;
};
static_assert(sizeof(Rela) == 24);
// The upper half is a symbol table index: info 0x0000000500000002 gives symbol 5 and type 2
// (kRelPc32).
constexpr uint32_t rela_symbol(uint64_t info) { return uint32_t(info >> 32); }
constexpr uint32_t rela_type(uint64_t info) { return uint32_t(info); }

constexpr uint32_t kRelNone = 0, kRel64 = 1, kRelPc32 = 2, kRelPlt32 = 4;

struct NoteHeader {
  uint32_t namesz;
  uint32_t descsz;
  uint32_t type;
};

}  // namespace elf
