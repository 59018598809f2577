// Inspection of every module file the build makes: the records the kernel
// proper's loader reads, checked on the file itself. One table line per
// module.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "modules/api/module.h"
#include "platform/kernel/elf_file.h"
#include "platform/kernel/export_checksums.h"
#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

// What a parameter record must say. The default is read from the initial value of the variable
// that the record points to.
struct ParamSpec {
  std::string name;
  u16 perm;
  int default_value;
  bool operator==(const ParamSpec&) const = default;
};
// Used by gtest to print a mismatch, for example "msg_enable perm 0444 default 0". The stream goes
// back to decimal before the default, which would otherwise come out in octal, as would later
// numbers on the same stream.
std::ostream& operator<<(std::ostream& os, const ParamSpec& p) {
  return os << p.name << " perm 0" << std::oct << p.perm << std::dec << " default "
            << p.default_value;
}

// file is the base name of the module file, and name is what the module calls itself in its own
// record. The two can differ: nicbase holds the module 8390.
struct ModuleSpec {
  const char* file;
  const char* name;
  const char* init_fn;
  const char* exit_fn;  // null: no exit function
  std::vector<ParamSpec> params;
  bool has_exports;
  std::vector<std::string> modinfo;  // in file order, vermagic excluded
};

// Both suites run over this table. The file field also becomes the suffix of the test name, so it
// must be unique and made of letters, digits and underscores. The modinfo lists are compared whole
// and in order, so a moved record fails like a changed one.
const ModuleSpec kModules[] = {
    {"dummy", "dummy", "dummy_init_module", "dummy_cleanup_module", {{"numdummies", 0, 1}}, false,
     {"alias=rtnl-link-dummy",
      "description=Dummy netdevice driver which discards all packets sent to it", "license=GPL",
      "parm=numdummies:Number of dummy pseudo devices", "parmtype=numdummies:int", "depends=",
      "retpoline=Y", "intree=Y", "name=dummy"}},
    {"ppistand", "8255", "dev_8255_driver_init", "dev_8255_driver_exit", {}, false,
     {"license=GPL", "description=Kalvar driver for standalone 8255 devices",
      "author=Kalvar developers", "depends=kalvar,kalvar_8255", "retpoline=Y", "intree=Y", "name=8255"}},
    {"freqplat", "freqplat", "freqplat_init", nullptr, {}, false,
     {"license=GPL", "depends=", "retpoline=Y", "intree=Y", "name=freqplat"}},
    {"ecamhost", "ecamhost", "gen_pci_driver_init", "gen_pci_driver_exit", {}, false,
     {"license=GPL v2", "alias=of:N*T*Csnps,dw-pcie-ecamC*", "alias=of:N*T*Csnps,dw-pcie-ecam",
      "alias=of:N*T*Csocionext,synquacer-pcie-ecamC*", "alias=of:N*T*Csocionext,synquacer-pcie-ecam",
      "alias=of:N*T*Cmarvell,armada8k-pcie-ecamC*", "alias=of:N*T*Cmarvell,armada8k-pcie-ecam",
      "alias=of:N*T*Cpci-host-ecam-genericC*", "alias=of:N*T*Cpci-host-ecam-generic",
      "alias=of:N*T*Cpci-host-cam-genericC*", "alias=of:N*T*Cpci-host-cam-generic", "depends=",
      "retpoline=Y", "intree=Y", "name=ecamhost"}},
    {"nicbase", "8390", "ns8390_module_init", "ns8390_module_exit", {{"msg_enable", 0444, 0}}, true,
     {"license=GPL", "description=National Semiconductor 8390 core driver",
      "parm=msg_enable:Debug message level (see vemra/netdevice.h for bitmap)",
      "parmtype=msg_enable:int", "depends=", "retpoline=Y", "intree=Y", "name=8390"}},
    {"core", "core", "c2port_init", "c2port_exit", {}, true,
     {"license=GPL", "description=Silicon Labs C2 port support v. 0.51.0",
      "author=The C2 port class developers", "depends=", "retpoline=Y", "intree=Y", "name=core"}},
};

// gtest finds this by argument lookup, so it has to stay in the namespace of ModuleSpec; without
// it, a failure would show the parameter as raw bytes.
void PrintTo(const ModuleSpec& m, std::ostream* os) { *os << m.file; }

// Reads and parses the module file afresh for every test, and gives the tests lookups by section,
// symbol and relocation. The module is examined as a file and never loaded.
class ModuleFile : public ::testing::TestWithParam<ModuleSpec> {
 protected:
  // A file that cannot be read yields an empty image, and parse returns an error text that is
  // empty on success. A fatal failure here makes gtest skip the test body.
  void SetUp() override {
    image_ = module_test::module_image(GetParam().file);
    ASSERT_FALSE(image_.empty());
    ASSERT_EQ(file_.parse(image_.data(), image_.size()), "");
  }
  // Gives 0 when there is no such section. Index 0 is the reserved null section of ELF, so callers
  // can use the result as a yes or no.
  size_t section(const char* name) { return file_.find_section(name); }
  // The module's code as objdump reads it, one instruction a line.
  struct instruction {
    size_t section;      // index of the code section
    uint64_t offset;     // within it
    std::string text;    // "mnemonic operands..." as objdump prints them
    std::string line;    // the whole line, for messages
  };
  std::vector<instruction> disassembly() {
    std::vector<instruction> out;
    // Without the raw bytes, the text after the address is the instruction itself, so one split at
    // the tab is enough.
    std::string cmd = "objdump -d --no-show-raw-insn '" + module_test::module_path(GetParam().file) + "'";
    FILE* pipe = popen(cmd.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return out;
    size_t current = 0;
    char buf[512];
    while (fgets(buf, sizeof buf, pipe)) {
      std::string line(buf);
      if (line.rfind("Disassembly of section ", 0) == 0) {
        // The heading "Disassembly of section .text:" has 23 characters before the name, and the
        // name ends at the colon. Offsets start again in each section, so later lines need this
        // index to be unique.
        current = section(line.substr(23, line.find(':') - 23).c_str());
        continue;
      }
      // Instruction lines are indented and have a tab after the address; function headings and
      // blank lines fail one of these tests and are skipped.
      size_t tab = line.find(":\t");
      if (line.rfind("  ", 0) != 0 || tab == std::string::npos) continue;
      // stoull skips the indent and stops at the colon, so "  1a:" gives 0x1a. Both text and line
      // keep their line end.
      out.push_back({current, std::stoull(line, nullptr, 16), line.substr(tab + 2), line});
    }
    // A non-zero status means that objdump failed, and the list may then be cut short.
    EXPECT_EQ(pclose(pipe), 0);
    return out;
  }
  std::string_view bytes(size_t i) {
    return {reinterpret_cast<const char*>(file_.section_data(i)), file_.section(i).size};
  }
  // Relocations applying to section `target`, by offset: symbol name and type.
  std::map<uint64_t, std::pair<std::string, uint32_t>> relocations_of(size_t target,
                                                                     bool zero_addends = false) {
    std::map<uint64_t, std::pair<std::string, uint32_t>> out;
    // The info field of a RELA section names the section it applies to. All RELA sections for the
    // target are merged into one map, and the null section at index 0 is passed over.
    for (size_t r = 1; r < file_.section_count(); ++r)
      if (file_.section(r).type == elf::kShtRela && file_.section(r).info == target)
        for (const elf::Rela& rel : file_.relocations(r)) {
          std::string sym(file_.symbol_name(elf::rela_symbol(rel.info)));
          out[rel.offset] = {sym, elf::rela_type(rel.info)};
          // With zero_addends, each field must hold the address of the symbol itself and not a
          // place some bytes past it.
          if (zero_addends) EXPECT_EQ(rel.addend, 0) << sym;
        }
    return out;
  }
  // The bytes a 64-bit address field at `offset` of section `sec` points to,
  // through its relocation; null for zero-filled data, with *available the
  // bytes left in the target section.
  const uint8_t* pointee(size_t sec, uint64_t offset, size_t* available) {
    *available = 0;
    for (size_t r = 1; r < file_.section_count(); ++r) {
      if (file_.section(r).type != elf::kShtRela || file_.section(r).info != sec) continue;
      for (const elf::Rela& rel : file_.relocations(r)) {
        if (rel.offset != offset) continue;
        const elf::Symbol& sym = file_.symbol(elf::rela_symbol(rel.info));
        // Undefined symbols and reserved indexes, such as absolute ones, have no section in this
        // file to read from.
        if (sym.shndx == elf::kShnUndef || sym.shndx >= elf::kShnLoReserve) return nullptr;
        const elf::Section& target = file_.section(sym.shndx);
        // In a relocatable file a symbol's value is its offset within its section. A negative
        // addend works too, because the unsigned sum wraps round. With value 0x10, addend 4 and a
        // section of 0x20 bytes, the place is 0x14 and 12 bytes are left.
        uint64_t at = sym.value + uint64_t(rel.addend);
        if (at >= target.size) return nullptr;
        *available = target.size - at;
        // A NOBITS section has a size but no bytes in the file. The caller gets null and takes the
        // content to be zero.
        return target.type == elf::kShtNobits ? nullptr : file_.section_data(sym.shndx) + at;
      }
    }
    return nullptr;
  }
  // Returns the first symbol of that name, local or global, or null. Index 0 is the empty symbol
  // of ELF and is skipped.
  const elf::Symbol* symbol(const std::string& name) {
    for (size_t i = 1; i < file_.symbol_count(); ++i)
      if (file_.symbol_name(i) == name) return &file_.symbol(i);
    return nullptr;
  }
  std::vector<uint8_t> image_;
  elf::File file_;
};

TEST_P(ModuleFile, IsRelocatableX86ObjectWithoutProgramHeaders) {
  const elf::Header& h = file_.header();
  EXPECT_EQ(h.type, elf::kTypeRel);
  EXPECT_EQ(h.machine, elf::kMachineX86_64);
  EXPECT_EQ(h.ident[4], elf::kClass64);
  EXPECT_EQ(h.ident[5], elf::kData2Lsb);
  EXPECT_EQ(h.phnum, 0);
  EXPECT_NE(file_.symtab_index(), 0u);
  // No constructor lists, no C++ unwind frames and no global offset table may be left in a module.
  for (size_t i = 1; i < file_.section_count(); ++i) {
    std::string_view n = file_.section_name(i);
    EXPECT_FALSE(n == ".init_array" || n == ".ctors" || n == ".eh_frame" || n == ".got") << n;
  }
}

// What each loaded section may be: code is never writable, constant
// records (operation and match tables, parameter and export records, text
// records) are read-only in the file as in memory, and only data the module
// or the loader writes is writable. A section the table does not know fails.
TEST_P(ModuleFile, SectionFlagsFollowWhatTheSectionsHold) {
  constexpr uint64_t A = elf::kShfAlloc, W = elf::kShfWrite, X = elf::kShfExec;
  const std::map<std::string_view, uint64_t> kFlags = {
      {".text", A | X},         {".init.text", A | X},       {".exit.text", A | X},
      {".rodata", A},           {".init.rodata", A},         {"__param", A},
      {"__ksymtab", A},         {"__kcrctab", A},            {"__ksymtab_strings", A},
      {".modinfo", A},          {"__versions", A},           {".note.Vemra", A},
      {".note.gnu.build-id", A}, {".data", A | W},           {".bss", A | W},
      {"__mcount_loc", A},      {".return_sites", A},        {".call_sites", A},
      {".lock_prefixes", A},    {".unwind_ip", A},           {".unwind_table", A},
      {".unwind_format", A},
      {".init.data", A | W},    {".exit.data", A | W},       {".gnu.linkonce.this_module", A | W},
  };
  // Only these three bits are compared, so a .rodata section that is also marked as mergeable
  // strings still passes.
  constexpr uint64_t kKinds = A | W | X;
  for (size_t i = 1; i < file_.section_count(); ++i) {
    const elf::Section& s = file_.section(i);
    // Sections that are not loaded, such as the symbol and string tables, may have whatever flags
    // they like.
    if (!(s.flags & A)) continue;
    std::string_view n = file_.section_name(i);
    auto want = kFlags.find(n);
    if (want == kFlags.end()) {
      ADD_FAILURE() << "loaded section of no known kind: " << n;
      // Goes on to the next section, so one run reports every unknown one.
      continue;
    }
    EXPECT_EQ(s.flags & kKinds, want->second) << n << " flags 0x" << std::hex << s.flags;
  }
}

TEST_P(ModuleFile, ReadelfReadsItWithoutComplaint) {
  // The order of the redirections matters: stderr is first pointed at the pipe and then stdout is
  // thrown away. The other way round, both would go to /dev/null and no complaint would be seen.
  std::string cmd = "readelf -aW '" + module_test::module_path(GetParam().file) + "' 2>&1 >/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string complaints;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) complaints += buf;
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(complaints, "");
}

// Absolute 64-bit relocations in data, place-relative 32-bit ones in code;
// the export table is place-relative by design.
// retpoline "Y": every indirect branch and every return goes through the
// kernel proper's thunks; no instruction branches through a register or
// memory operand, and none returns by itself.
TEST_P(ModuleFile, BranchesAndReturnsOnlyThroughTheThunks) {
  std::string plain;
  int instructions = 0;
  for (const instruction& insn : disassembly()) {
    std::istringstream words(insn.text);
    std::string mnemonic, operand;
    words >> mnemonic;
    // Prefixes printed as words of their own are skipped to reach the real mnemonic: "notrack jmp
    // *%rax" is judged as jmp with the operand *%rax.
    while (mnemonic == "notrack" || mnemonic == "bnd" || mnemonic == "rep" || mnemonic == "cs" ||
           mnemonic == "ds")
      words >> mnemonic;
    words >> operand;
    ++instructions;
    // Matching by prefix also covers spellings with a size suffix, such as callq and retq.
    bool branch = mnemonic.rfind("call", 0) == 0 || mnemonic.rfind("jmp", 0) == 0;
    bool ret = mnemonic.rfind("ret", 0) == 0 || mnemonic.rfind("lret", 0) == 0 ||
               mnemonic.rfind("iret", 0) == 0;
    // In AT&T syntax a star marks an indirect target, so "call *%rax" is caught, while a direct
    // jump to a thunk passes. A return is wrong whatever its operand.
    if ((branch && !operand.empty() && operand[0] == '*') || ret) plain += insn.line;
  }
  // With no instructions read, the check for plain branches would pass without having looked at
  // anything.
  EXPECT_GT(instructions, 0);
  EXPECT_EQ(plain, "") << "plain indirect branches or returns";
  EXPECT_NE(symbol("__x86_return_thunk"), nullptr) << "returns go through the return thunk";
}

// Tables of i32 offsets from each entry to what it names.
const std::set<std::string_view> kPlaceRelativeTables = {"__ksymtab", ".return_sites",
                                                         ".call_sites", ".lock_prefixes",
                                                         ".unwind_ip"};

TEST_P(ModuleFile, RelocationKindsMatchTheirSections) {
  for (size_t r = 1; r < file_.section_count(); ++r) {
    const elf::Section& rs = file_.section(r);
    // REL entries carry no addend of their own. The test fails here, and the next check then skips
    // the section, as it reads only RELA entries.
    if (rs.type == elf::kShtRel) ADD_FAILURE() << "REL section " << file_.section_name(r);
    if (rs.type != elf::kShtRela) continue;
    const elf::Section& target = file_.section(rs.info);
    std::string_view tname = file_.section_name(rs.info);
    // A relocation for a section that is not loaded is reported as well.
    EXPECT_TRUE(target.flags & elf::kShfAlloc) << "relocations for " << tname;
    for (const elf::Rela& rel : file_.relocations(r)) {
      uint32_t type = elf::rela_type(rel.info);
      // __mcount_loc is not in the place-relative set, so its entries fall under the 64-bit rule
      // below.
      if (target.flags & elf::kShfExec || kPlaceRelativeTables.count(tname))
        EXPECT_TRUE(type == elf::kRelPc32 || type == elf::kRelPlt32) << tname << " type " << type;
      else
        EXPECT_EQ(type, elf::kRel64) << tname;
    }
  }
}

// The tables of code places the build adds, each entry checked against the
// instruction it names: entry hooks (__mcount_loc, 64-bit addresses) at the
// first instruction of every function, a direct call of the hook; return
// sites at every jump to the return thunk; call sites at every branch
// through a register thunk; lock prefixes at every locked instruction.
class CodeTables : public ModuleFile {
 protected:
  using Place = std::pair<size_t, uint64_t>;  // code section, offset
  // The base class must run first, because it fills file_. The map made here is keyed by the place
  // of the relocated field, not by the start of the instruction: a call at 0x10 is found under
  // 0x11.
  void SetUp() override {
    ModuleFile::SetUp();
    for (size_t r = 1; r < file_.section_count(); ++r) {
      const elf::Section& rs = file_.section(r);
      if (rs.type != elf::kShtRela || !(file_.section(rs.info).flags & elf::kShfExec)) continue;
      for (const elf::Rela& rel : file_.relocations(r))
        code_refs_[{rs.info, rel.offset}] = {
            std::string(file_.symbol_name(elf::rela_symbol(rel.info))), elf::rela_type(rel.info)};
    }
  }
  // Targets of the entries of a table, in entry order; every entry must
  // have exactly one relocation of the given type.
  std::vector<Place> targets(const char* table, uint32_t type, size_t entry_size) {
    std::vector<Place> out;
    size_t t = section(table);
    // A table may be absent when the module has nothing to list; the calling test decides whether
    // an empty list is acceptable.
    if (!t) return out;
    EXPECT_EQ(file_.section(t).size % entry_size, 0u) << table;
    // Relocations need not be stored in entry order; the map sorts them by their offset in the
    // table. The unwind test depends on this order to pair places with rows.
    std::map<uint64_t, Place> by_entry;
    for (size_t r = 1; r < file_.section_count(); ++r) {
      if (file_.section(r).type != elf::kShtRela || file_.section(r).info != t) continue;
      for (const elf::Rela& rel : file_.relocations(r)) {
        EXPECT_EQ(elf::rela_type(rel.info), type) << table;
        EXPECT_EQ(rel.offset % entry_size, 0u) << table;
        const elf::Symbol& sym = file_.symbol(elf::rela_symbol(rel.info));
        // The index is checked against the section count before it is used, since reserved indexes
        // lie beyond the real sections.
        EXPECT_TRUE(sym.shndx != 0 && sym.shndx < file_.section_count() &&
                    (file_.section(sym.shndx).flags & elf::kShfExec))
            << table << " entry outside code";
        // An entry measures from its own start, so the addend gives the place directly, without
        // the correction of 4 that a branch field needs.
        by_entry[rel.offset] = {sym.shndx, sym.value + uint64_t(rel.addend)};
      }
    }
    // An entry that no relocation touches names no code place, so fewer relocated entries than the
    // size allows is an error.
    EXPECT_EQ(by_entry.size(), file_.section(t).size / entry_size) << table << ": entries without a place";
    for (auto& [at, place] : by_entry) out.push_back(place);
    return out;
  }
  // Returns null when the n bytes would run past the end of the section.
  const uint8_t* code(const Place& p, size_t n) {
    const elf::Section& s = file_.section(p.first);
    if (p.second + n > s.size) return nullptr;
    return file_.section_data(p.first) + p.second;
  }
  // The symbol a branch at `p` reaches through its rel32 field, or "".
  std::string branch_target(const Place& p) {
    const uint8_t* b = code(p, 5);
    if (!b) return "";
    // 0xe8 is a direct call and 0xe9 a direct jump, both with the field after one opcode byte.
    // 0x0f 0x80 to 0x8f are the conditional jumps, with two opcode bytes. Anything else gives 0
    // and so no target.
    uint64_t field = (b[0] == 0xe8 || b[0] == 0xe9) ? 1 : (b[0] == 0x0f && (b[1] & 0xf0) == 0x80) ? 2 : 0;
    // A conditional jump is six bytes long, one more than was checked above, so the length is
    // tested again.
    if (!field || !code(p, field + 4)) return "";
    auto ref = code_refs_.find({p.first, p.second + field});
    if (ref == code_refs_.end() || ref->second.second != elf::kRelPlt32) return "";
    return ref->second.first;
  }
  // Counts from the side of the code. Tests compare this with the number of table entries to find
  // branches that the table leaves out.
  size_t references_to(const std::function<bool(const std::string&)>& which) {
    size_t n = 0;
    for (auto& [place, ref] : code_refs_) n += which(ref.first);
    return n;
  }
  std::map<Place, std::pair<std::string, uint32_t>> code_refs_;
};

TEST_P(CodeTables, EntryHookAtTheStartOfEveryFunction) {
  // A set of places rather than names, because init_module and the module's own init function are
  // two symbols for one address.
  std::set<Place> functions;
  for (size_t i = 1; i < file_.symbol_count(); ++i) {
    const elf::Symbol& sym = file_.symbol(i);
    if (elf::symbol_type(sym.info) == elf::kSttFunc && sym.shndx != 0 &&
        sym.shndx < file_.section_count() && (file_.section(sym.shndx).flags & elf::kShfExec))
      functions.insert({sym.shndx, sym.value});
  }
  ASSERT_FALSE(functions.empty());
  std::vector<Place> hooks = targets("__mcount_loc", elf::kRel64, 8);
  // This loop shows that each listed hook is right; the comparison of the sets after it shows that
  // no function lacks one.
  for (const Place& p : hooks) {
    EXPECT_TRUE(functions.count(p)) << file_.section_name(p.first) << "+" << p.second << " starts no function";
    const uint8_t* b = code(p, 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], 0xe8) << "a direct call";
    EXPECT_EQ(branch_target(p), "__fentry__") << file_.section_name(p.first) << "+" << p.second;
  }
  EXPECT_EQ(std::set<Place>(hooks.begin(), hooks.end()), functions);
  // As many references as entries means that no hook is called from a place outside the table and
  // no entry is listed twice.
  EXPECT_EQ(references_to([](const std::string& s) { return s == "__fentry__"; }), hooks.size());
  EXPECT_EQ(symbol("_GLOBAL_OFFSET_TABLE_"), nullptr);
}

TEST_P(CodeTables, ReturnSitesAreTheJumpsToTheReturnThunk) {
  std::vector<Place> sites = targets(".return_sites", elf::kRelPc32, 4);
  // Unlike the call sites, this table may not be empty: a module has at least its init function to
  // return from.
  ASSERT_FALSE(sites.empty());
  for (const Place& p : sites) {
    const uint8_t* b = code(p, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b[0], 0xe8) << "a jump, not a call";
    EXPECT_EQ(branch_target(p), "__x86_return_thunk") << file_.section_name(p.first) << "+" << p.second;
  }
  // The entries are all different and each is a jump to the thunk. If their number also equals the
  // number of references, the table lists exactly those jumps.
  EXPECT_EQ(std::set<Place>(sites.begin(), sites.end()).size(), sites.size());
  EXPECT_EQ(references_to([](const std::string& s) { return s == "__x86_return_thunk"; }), sites.size());
}

TEST_P(CodeTables, CallSitesAreTheBranchesThroughRegisterThunks) {
  // The rest of the symbol name is the register, as in __x86_indirect_thunk_rax, so the prefix
  // covers every register.
  auto thunk = [](const std::string& s) { return s.rfind("__x86_indirect_thunk_", 0) == 0; };
  // A module without indirect calls has no such table; the list is then empty, and there must be
  // no reference to a thunk either.
  std::vector<Place> sites = targets(".call_sites", elf::kRelPc32, 4);
  for (const Place& p : sites)
    EXPECT_TRUE(thunk(branch_target(p))) << file_.section_name(p.first) << "+" << p.second;
  EXPECT_EQ(std::set<Place>(sites.begin(), sites.end()).size(), sites.size());
  EXPECT_EQ(references_to(thunk), sites.size());
}

TEST_P(CodeTables, LockPrefixesListEveryLockedInstruction) {
  std::set<Place> listed;
  for (const Place& p : targets(".lock_prefixes", elf::kRelPc32, 4)) {
    const uint8_t* b = code(p, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b[0], 0xf0) << "a lock prefix";
    listed.insert(p);
  }
  std::set<Place> locked;
  // objdump prints the prefix as the first word and gives the offset of the prefix byte, which is
  // also the place the table must name. Comparing whole sets finds both unlisted instructions and
  // false entries.
  for (const instruction& insn : disassembly())
    if (insn.text.rfind("lock ", 0) == 0) locked.insert({insn.section, insn.offset});
  EXPECT_EQ(listed, locked);
}

// The unwind table against the code: a row at each function's first
// instruction with the frame address at rsp + 8 and rbp untouched; through
// each prologue (pushes and stack allocations from the start) the rows
// follow the stack pointer, and record where rbp went; at each entry-hook
// call and each return the frame is back at rsp + 8 with rbp restored.
TEST_P(CodeTables, UnwindRowsFollowTheStackPointer) {
  // First the format identifier is compared word by word, because the rows can be read as
  // unwind_row only if the file was built for that layout.
  size_t fmt = section(".unwind_format");
  ASSERT_NE(fmt, 0u);
  ASSERT_EQ(file_.section(fmt).size, size_t(UNWIND_FORMAT_LEN));
  for (int i = 0; i < UNWIND_FORMAT_LEN / 4; ++i) {
    u32 word;
    std::memcpy(&word, file_.section_data(fmt) + 4 * i, 4);
    EXPECT_EQ(word, unwind_format_word(i)) << "format identifier word " << i;
  }
  std::vector<Place> ips = targets(".unwind_ip", elf::kRelPc32, 4);
  size_t tab = section(".unwind_table");
  ASSERT_NE(tab, 0u);
  // The two tables run in parallel: row i of .unwind_table belongs to place i of .unwind_ip, so
  // their counts must agree.
  ASSERT_EQ(file_.section(tab).size, ips.size() * sizeof(unwind_row));
  std::map<Place, unwind_row> rows;
  for (size_t i = 0; i < ips.size(); ++i) {
    // Places must rise strictly within a section; between two sections no order is asked for.
    if (i && ips[i - 1].first == ips[i].first) EXPECT_LT(ips[i - 1].second, ips[i].second) << "sorted";
    unwind_row row;
    std::memcpy(&row, file_.section_data(tab) + i * sizeof row, sizeof row);
    EXPECT_TRUE(rows.emplace(ips[i], row).second);
  }
  // A row holds from its place up to the next one. With rows at 0, 1 and 4, the place 3 is covered
  // by the row at 1. A row from another section does not count.
  auto covering = [&](const Place& p) -> const unwind_row* {
    auto it = rows.upper_bound(p);
    if (it == rows.begin() || std::prev(it)->first.first != p.first) return nullptr;
    return &std::prev(it)->second;
  };
  // cfa is the distance from rsp up to the frame address. bp is where rbp was saved relative to
  // the frame address, or 0 while rbp is untouched. ASSERT needs a function returning void and
  // leaves only this lambda.
  auto expect_rule = [&](const Place& p, int cfa, int bp, const std::string& what) {
    const unwind_row* r = covering(p);
    ASSERT_NE(r, nullptr) << what << " at " << file_.section_name(p.first) << "+" << p.second;
    EXPECT_EQ(r->cfa_register, UNWIND_REG_SP) << what << " at " << file_.section_name(p.first) << "+" << p.second;
    EXPECT_EQ(r->cfa_offset, cfa) << what << " at " << file_.section_name(p.first) << "+" << p.second;
    EXPECT_EQ(r->bp_offset, bp) << what << " at " << file_.section_name(p.first) << "+" << p.second;
  };

  // The code, instruction by instruction.
  std::map<Place, std::string> insns;  // place -> "mnemonic operands"
  // The map orders the instructions by place, so stepping through it follows the code. Only the
  // first operand word is kept, which drops the symbol that objdump adds after a branch target; an
  // instruction without operands ends in a space, as in "nop ".
  for (const instruction& insn : disassembly()) {
    std::istringstream words(insn.text);
    std::string mnemonic, operands;
    words >> mnemonic >> operands;
    insns[{insn.section, insn.offset}] = mnemonic + " " + operands;
  }

  size_t prologues = 0;
  for (size_t i = 1; i < file_.symbol_count(); ++i) {
    const elf::Symbol& sym = file_.symbol(i);
    if (elf::symbol_type(sym.info) != elf::kSttFunc || sym.shndx == 0 || sym.shndx >= file_.section_count())
      continue;
    Place start{sym.shndx, sym.value};
    std::string fn(file_.symbol_name(i));
    ASSERT_TRUE(rows.count(start)) << "no row at the start of " << fn;
    // On entry the stack holds just the return address, so the frame address is 8 above rsp.
    expect_rule(start, 8, 0, "entry of " + fn);
    int cfa = 8, bp = 0;
    for (auto it = insns.find(start); it != insns.end() && it->first.first == start.first; ++it) {
      const std::string& in = it->second;
      // Example: "push %rbp" takes cfa from 8 to 16 and puts rbp at -16. A following "push %rbx"
      // makes cfa 24 and "sub $0x10,%rsp" makes it 40, while bp stays -16.
      if (in.rfind("push ", 0) == 0) {
        cfa += 8;
        if (in == "push %rbp") bp = -cfa;
      } else if (in.rfind("sub $0x", 0) == 0 && in.size() > 12 && in.substr(in.size() - 5) == ",%rsp") {
        // The number starts at character 5, "0x10,%rsp", and stoul stops at the comma.
        cfa += int(std::stoul(in.substr(5), nullptr, 16));
      } else if (in.rfind("call ", 0) != 0 && in != "nop ") {
        // The prologue ends at the first other instruction. Calls and nops are stepped over,
        // because the stack pointer is the same after them as before.
        break;
      }
      // An instruction takes effect for the row at the next one, so the rule is checked there and
      // not at the push itself.
      auto next = std::next(it);
      if (next == insns.end() || next->first.first != start.first) break;
      expect_rule(next->first, cfa, bp, "prologue of " + fn);
      ++prologues;
    }
  }
  EXPECT_GT(prologues, 0u);
  // The hook is called before anything is pushed, and a jump to the return thunk comes after
  // everything is popped, so both see the frame as it was on entry.
  for (const Place& p : targets("__mcount_loc", elf::kRel64, 8)) expect_rule(p, 8, 0, "entry hook");
  for (const Place& p : targets(".return_sites", elf::kRelPc32, 4)) expect_rule(p, 8, 0, "return");
}

// CodeTables is a suite of its own: the instantiation for ModuleFile does not cover it, and this
// one does not repeat the tests of the base class.
INSTANTIATE_TEST_SUITE_P(Modules, CodeTables, ::testing::ValuesIn(kModules),
                         [](const auto& info) { return std::string(info.param.file); });

TEST_P(ModuleFile, ImportTableNamesExactlyTheUndefinedSymbols) {
  std::set<std::string> undefined;
  for (size_t i = 1; i < file_.symbol_count(); ++i)
    if (file_.symbol(i).shndx == elf::kShnUndef && !file_.symbol_name(i).empty())
      undefined.insert(std::string(file_.symbol_name(i)));
  size_t v = section("__versions");
  ASSERT_NE(v, 0u);
  ASSERT_EQ(file_.section(v).size % sizeof(modversion_info), 0u);
  size_t n = file_.section(v).size / sizeof(modversion_info);
  ASSERT_GE(n, 1u);
  // Checksums of what the kernel proper exports. A symbol that is not in this table is only
  // checked for being listed, not for its value.
  std::map<std::string, u32> published;
  for (const auto& e : kernel::kExportChecksums) published[e.name] = e.crc;
  std::set<std::string> listed;
  for (size_t i = 0; i < n; ++i) {
    modversion_info e;
    std::memcpy(&e, file_.section_data(v) + i * sizeof e, sizeof e);
    ASSERT_LT(strnlen(e.name, sizeof e.name), sizeof e.name);
    // The checksum has 32 bits but sits in a wider field, whose upper half must be zero.
    EXPECT_EQ(e.crc >> 32, 0u);
    std::string name = e.name;
    for (size_t k = name.size(); k < sizeof e.name; ++k) EXPECT_EQ(e.name[k], 0) << "zero padding";
    // The last record stands for the layout of the module structures and not for an import. It is
    // kept out of listed, since no undefined symbol matches it.
    if (i == n - 1) {
      EXPECT_EQ(name, "module_layout");
      EXPECT_EQ(e.crc, kapi_module_layout_crc);
      continue;
    }
    EXPECT_TRUE(listed.insert(name).second) << "listed twice: " << name;
    if (published.count(name)) EXPECT_EQ(e.crc, published[name]) << name;
  }
  // Equality works both ways: an undefined symbol without a record fails, and so does a record for
  // a symbol the module does not use.
  EXPECT_EQ(listed, undefined);
}

TEST_P(ModuleFile, ModuleRecordHoldsOnlyNameInitAndExit) {
  const ModuleSpec& m = GetParam();
  size_t rec = section(".gnu.linkonce.this_module");
  ASSERT_NE(rec, 0u);
  EXPECT_EQ(file_.section(rec).size, 1216u);
  EXPECT_EQ(file_.section(rec).addralign, 64u);
  std::string_view b = bytes(rec);
  // Everything but the name must be zero in the file. That includes the two function pointers,
  // whose values are held in relocations.
  for (size_t i = 0; i < b.size(); ++i)
    if (i < 24 || i >= 24 + MODULE_NAME_LEN) ASSERT_EQ(b[i], 0) << "byte " << i;
  EXPECT_EQ(std::string(b.substr(24, strnlen(b.data() + 24, 56))), m.name);
  auto relocs = relocations_of(rec, true);
  // Offset 312 is the init pointer and 1176 the cleanup pointer. The whole map is compared, so any
  // further relocation in the record fails, and so does a cleanup pointer in a module without an
  // exit function.
  std::map<uint64_t, std::pair<std::string, uint32_t>> want = {{312, {"init_module", elf::kRel64}}};
  if (m.exit_fn) want[1176] = {"cleanup_module", elf::kRel64};
  EXPECT_EQ(relocs, want);
  // The symbol has to cover the complete record, as parameter records refer to the module through
  // it.
  const elf::Symbol* self = symbol("__this_module");
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->shndx, rec);
  EXPECT_EQ(elf::symbol_bind(self->info), elf::kStbGlobal);
  EXPECT_EQ(self->size, 1216u);

  // The fixed names are aliases of the module's own functions.
  struct {
    const char* alias;
    const char* fn;
    const char* pointer_section;
  } names[] = {{"init_module", m.init_fn, ".init.data"}, {"cleanup_module", m.exit_fn, ".exit.data"}};
  for (const auto& n : names) {
    const elf::Symbol* alias = symbol(n.alias);
    // Without an exit function there may be neither the alias nor the section for its pointer.
    if (!n.fn) {
      EXPECT_EQ(alias, nullptr) << n.alias;
      EXPECT_EQ(section(n.pointer_section), 0u) << n.pointer_section;
      continue;
    }
    const elf::Symbol* fn = symbol(n.fn);
    ASSERT_TRUE(alias && fn) << n.alias;
    EXPECT_EQ(elf::symbol_bind(alias->info), elf::kStbGlobal);
    // Same section and same value make the two symbols names for one function.
    EXPECT_EQ(alias->shndx, fn->shndx);
    EXPECT_EQ(alias->value, fn->value);
    // Besides the alias, the file holds one 8-byte pointer to the function in a section of its
    // own. The relocation may use either name, so the address is compared, not the name.
    size_t ptr = section(n.pointer_section);
    ASSERT_NE(ptr, 0u);
    EXPECT_EQ(file_.section(ptr).size, 8u);
    auto r = relocations_of(ptr, true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.begin()->first, 0u);
    EXPECT_EQ(r.begin()->second.second, elf::kRel64);
    const elf::Symbol* target = symbol(r.begin()->second.first);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->value, fn->value);
  }
  // Init and exit code live apart from .text, so the loader can treat them differently from the
  // code that stays.
  EXPECT_EQ(file_.section_name(symbol(m.init_fn)->shndx), ".init.text");
  if (m.exit_fn) EXPECT_EQ(file_.section_name(symbol(m.exit_fn)->shndx), ".exit.text");
  else EXPECT_EQ(section(".exit.text"), 0u);
}

TEST_P(ModuleFile, TextRecordsInOrderWithVersionMagic) {
  size_t mi = section(".modinfo");
  ASSERT_NE(mi, 0u);
  std::string_view b = bytes(mi);
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(b.back(), 0);
  std::vector<std::string> records;
  // Records are texts ended by a zero byte: "license=GPL" fills 0 to 10, its terminator is at 11
  // and the next record starts at 12. Padding between records would show up as empty strings and
  // fail the comparison.
  for (size_t at = 0; at < b.size();) {
    size_t end = b.find('\0', at);
    records.emplace_back(b.substr(at, end - at));
    at = end + 1;
  }
  std::vector<std::string> want = GetParam().modinfo;
  // The same for every module and always last, so it is added here and not in the table. The space
  // at its end is part of the record.
  want.push_back("vermagic=6.10.10-quendo SMP preempt mod_unload modversions ");
  EXPECT_EQ(records, want);
}

TEST_P(ModuleFile, ParameterAndExportTablesPresentOnlyWhereListed) {
  const ModuleSpec& m = GetParam();
  EXPECT_EQ(section("__param") != 0, !m.params.empty());
  // The three export sections come together or not at all.
  for (const char* s : {"__ksymtab", "__kcrctab", "__ksymtab_strings"})
    EXPECT_EQ(section(s) != 0, m.has_exports) << s;
  if (size_t p = section("__param")) {
    ASSERT_EQ(file_.section(p).size % sizeof(kernel_param), 0u);
    std::vector<ParamSpec> params;
    for (size_t i = 0; i < file_.section(p).size / sizeof(kernel_param); ++i) {
      kernel_param kp;
      std::memcpy(&kp, file_.section_data(p) + i * sizeof kp, sizeof kp);
      EXPECT_EQ(kp.level, -1);
      EXPECT_EQ(kp.flags, 0);
      size_t available;
      // The record begins with the pointer to the name. The bytes come from another section, so
      // the terminator is looked for only up to that section's end.
      const uint8_t* name = pointee(p, i * sizeof kp, &available);
      ASSERT_NE(name, nullptr);
      ASSERT_LT(strnlen(reinterpret_cast<const char*>(name), available), available);
      // The pointer at offset 32 leads to the variable. Null means zeroed data, or a pointer that
      // leads nowhere in the file; either way value stays 0.
      const uint8_t* var = pointee(p, i * sizeof kp + 32, &available);
      int value = 0;  // a variable in zeroed data
      if (var) {
        ASSERT_GE(available, sizeof value);
        std::memcpy(&value, var, sizeof value);
      }
      params.push_back({reinterpret_cast<const char*>(name), kp.perm, value});
      auto r = relocations_of(p);
      // Each record has four pointers: name at 0, owning module at 8, operations at 16 and
      // variable at 32. For the second record, base moves all of them on by the size of one.
      uint64_t base = i * sizeof kp;
      EXPECT_EQ(r[base + 8].first, "__this_module");
      EXPECT_EQ(r[base + 16].first, "param_ops_int");
      for (uint64_t off : {0, 8, 16, 32}) EXPECT_EQ(r[base + off].second, elf::kRel64) << off;
    }
    EXPECT_EQ(params, m.params) << "name, permission bits and default of each parameter";
  }
  // An export takes 12 bytes in __ksymtab and a 4-byte checksum in __kcrctab, so five exports
  // would need 60 and 20 bytes.
  if (size_t t = section("__ksymtab")) {
    EXPECT_EQ(file_.section(t).size % 12, 0u);
    EXPECT_EQ(file_.section(section("__kcrctab")).size, file_.section(t).size / 12 * 4);
  }
}

TEST_P(ModuleFile, CarriesReleaseNotesAndBuildId) {
  struct Note {
    std::string name;
    uint32_t type;
    std::string desc;
    bool operator==(const Note&) const = default;
  };
  // Splits a section into its notes; an absent section gives an empty list, which the comparisons
  // below then reject.
  auto notes = [&](const char* sec) {
    std::vector<Note> out;
    size_t i = section(sec);
    if (!i) return out;
    std::string_view b = bytes(i);
    for (size_t at = 0; at + 12 <= b.size();) {
      elf::NoteHeader h;
      std::memcpy(&h, b.data() + at, 12);
      at += 12;
      std::string name(b.substr(at, h.namesz));
      // Name and content are each padded to a multiple of 4, while the sizes in the header leave
      // the padding out: a name of 6 bytes moves on by 8.
      at += (h.namesz + 3) & ~3u;
      std::string desc(b.substr(at, h.descsz));
      at += (h.descsz + 3) & ~3u;
      out.push_back({name, h.type, desc});
    }
    return out;
  };
  // The lengths are given outright because the zero bytes belong to the values; a plain literal
  // would stop at the first one.
  std::vector<Note> want = {{std::string("Vemra\0", 6), 0x101, std::string(4, '\0')},
                            {std::string("Vemra\0", 6), 0x100, std::string("quendo\0", 7)}};
  EXPECT_EQ(notes(".note.Vemra"), want);
  auto id = notes(".note.gnu.build-id");
  ASSERT_EQ(id.size(), 1u);
  EXPECT_EQ(id[0].name, std::string("GNU\0", 4));
  EXPECT_EQ(id[0].type, 3u);
  // The identifier differs from build to build, so its length is checked and its bytes are not.
  EXPECT_EQ(id[0].desc.size(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleFile, ::testing::ValuesIn(kModules),
                         [](const auto& info) { return std::string(info.param.file); });

}  // namespace
