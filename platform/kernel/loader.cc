// The module loader: strict about the file, the version magic, the import
// checksums and the relocations, like the kernel proper's own.
//
// Module memory comes from an arena within reach (+-2 GiB) of the kernel's
// exports, since module code reaches them place-relative. Text and constant
// data are write-protected after relocation; init memory is poisoned and made
// inaccessible once init returns; unloaded modules' memory is never reused
// before reset(), so a stale pointer into it faults.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include "platform/kernel/elf_file.h"
#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

struct LoadedModule {
  std::string name;
  std::vector<u8> image;
  elf::File file;
  // Indexed like the file's section table; bind_symbols(), relocate() and module_symbol() take 0
  // to mean that the section has no place in memory.
  std::vector<uintptr_t> section_address;  // 0 when not placed
  // The core block holds text, constant data and writable data and lasts until unload; the init
  // block is separate so that run_init() can take it away on its own.
  uintptr_t core = 0, core_size = 0;
  uintptr_t init = 0, init_size = 0;
  // Set once init memory is inaccessible. The init addresses stay recorded, and
  // address_in_module() uses this flag to stop matching them.
  bool init_released = false;
  // Points into the module's own core memory, so it must not be read once that memory has been
  // retired.
  struct module* record = nullptr;
  std::vector<Export> exports;
  std::vector<std::string> uses;  // modules whose exports it binds
  std::vector<std::string> aliases;
};

namespace {

constexpr size_t kArenaSize = size_t(512) << 20;
// A signed 32-bit displacement spans 2 GiB either way, which is the limit for the place-relative
// references from module code to the exports.
constexpr int64_t kReach = int64_t(1) << 31;

// Shared by the loader and the lookup services. Modules are held by unique_ptr so that a
// LoadedModule* handed to a caller stays valid when the vector grows.
struct LoaderState {
  uintptr_t arena = 0;
  // Only grows between resets, even after a failed load or an unload; that is what keeps retired
  // addresses from being handed out again.
  size_t arena_used = 0;
  std::vector<std::unique_ptr<LoadedModule>> modules;
  std::vector<Export> published;
  std::vector<std::string> files;
};
LoaderState& state() {
  // Allocated once and not destroyed, so it is still usable while static objects are being torn
  // down at exit.
  static auto* s = new LoaderState;
  return *s;
}

size_t page_size() { return size_t(sysconf(_SC_PAGESIZE)); }
// Relies on the page size being a power of two. With 4096-byte pages, 1 becomes 4096, 4096 stays
// 4096, 4097 becomes 8192 and 0 stays 0.
uintptr_t page_up(uintptr_t x) { return (x + page_size() - 1) & ~(page_size() - 1); }

void say(int level, const std::string& text) { record_log(level, "", text); }

// Reserves the arena next to the kernel's own image.
uintptr_t arena() {
  LoaderState& s = state();
  if (s.arena) return s.arena;
  // The lowest and highest export addresses; the whole arena has to be within reach of both.
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (const Export& e : kernel_exports()) {
    lo = std::min(lo, uintptr_t(e.address));
    hi = std::max(hi, uintptr_t(e.address));
  }
  // Tries places at growing distance, 64 MiB per step, first below the exports and then above
  // them. Step 1 below ends 64 MiB under the lowest export, before the hint is rounded down to 2
  // MiB.
  for (int64_t step = 1; step < 16; ++step) {
    for (int sign : {-1, 1}) {
      uintptr_t hint = ((sign < 0 ? lo - uintptr_t(step) * (64 << 20) - kArenaSize
                                  : hi + uintptr_t(step) * (64 << 20))) &
                       ~uintptr_t(0x1fffff);
      // Only reserves address space: PROT_NONE until arena_take() opens a piece.
      // MAP_FIXED_NOREPLACE makes the call fail where something is already mapped, instead of
      // replacing it.
      void* p = mmap(reinterpret_cast<void*>(hint), kArenaSize, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (p == MAP_FAILED) continue;
      uintptr_t a = uintptr_t(p);
      // Checks the two worst distances: arena start to highest export, and arena end to lowest
      // export. The casts to signed matter: an arena above the exports makes hi - a negative,
      // which passes as it should.
      if (int64_t(hi - a) < kReach && int64_t(a + kArenaSize - lo) < kReach) return s.arena = a;
      munmap(p, kArenaSize);
    }
  }
  panic("no room for module memory within reach of the kernel's exports");
}

// Hands out zeroed, writable whole pages. The zeroes matter because place_sections() copies
// nothing for sections without file contents. A size of 0 uses no space and returns the current
// end of the used part.
uintptr_t arena_take(size_t size) {
  uintptr_t base = arena();
  size = page_up(size);
  if (state().arena_used + size > kArenaSize) panic("module arena exhausted; call kernel::reset()");
  uintptr_t p = base + state().arena_used;
  state().arena_used += size;
  if (size && mprotect(reinterpret_cast<void*>(p), size, PROT_READ | PROT_WRITE) != 0)
    panic("cannot map module memory");
  if (size) std::memset(reinterpret_cast<void*>(p), 0, size);
  return p;
}

// Makes the pages fault on access but keeps them counted as used, so a stale pointer is caught
// instead of hitting a later module.
void arena_retire(uintptr_t p, size_t size) {
  if (size) mprotect(reinterpret_cast<void*>(p), page_up(size), PROT_NONE);
}

// The first match wins: kernel exports, then published ones, then modules in load order. The
// pointer leads into one of those vectors, so use it before the vector can change. Takes no lock
// itself.
const Export* lookup(const std::string& name) {
  for (const Export& e : kernel_exports())
    if (e.name == name) return &e;
  for (const Export& e : state().published)
    if (e.name == name) return &e;
  for (auto& m : state().modules)
    for (const Export& e : m->exports)
      if (e.name == name) return &e;
  return nullptr;
}

// Splits the section into zero-terminated records and each record at its first '='.
// "alias=rtnl-link-dummy" gives the pair ("alias", "rtnl-link-dummy"), a record without '=' gets
// an empty value, and empty records are skipped. Keys may repeat, and file order is kept.
std::vector<std::pair<std::string, std::string>> modinfo(const elf::File& f) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = f.find_section(".modinfo");
  if (!i || f.section(i).type == elf::kShtNobits) return out;
  const char* p = reinterpret_cast<const char*>(f.section_data(i));
  const char* end = p + f.section(i).size;
  while (p < end) {
    // Bounded by the section's end, so a last record without a terminator is still read; p then
    // steps past end and the loop stops.
    size_t len = strnlen(p, size_t(end - p));
    std::string rec(p, len);
    p += len + 1;
    if (rec.empty()) continue;
    size_t eq = rec.find('=');
    if (eq == std::string::npos) out.emplace_back(rec, "");
    else out.emplace_back(rec.substr(0, eq), rec.substr(eq + 1));
  }
  return out;
}

// The order is the memory layout: the values index part_base_ and part_size_, the first three
// forming the core block and the last two the init block. protect() depends on these positions
// too.
enum class Region { kText, kRo, kData, kInitText, kInitData };
Region region_of(const elf::File& f, size_t i) {
  const elf::Section& s = f.section(i);
  // A prefix test, so ".init.text" and ".init.data" both count. Executable sections with other
  // names, such as exit code, go to the core block and so are still there at unload.
  bool init = f.section_name(i).substr(0, 5) == ".init";
  bool exec = s.flags & elf::kShfExec;
  if (init) return exec ? Region::kInitText : Region::kInitData;
  if (exec) return Region::kText;
  if (f.section_name(i) == ".data.rel.ro") return Region::kRo;  // constant once relocated
  return (s.flags & elf::kShfWrite) ? Region::kData : Region::kRo;
}

// One failed step: the reason is logged, the error returned.
struct Failure {
  int error;
};

// Carries one module through loading. It owns the module until run_init() moves it into the shared
// list; before that point, giving up means only retiring its memory.
class Loader {
 public:
  explicit Loader(std::unique_ptr<LoadedModule> m) : m_(std::move(m)), mp_(m_.get()) {}

  int load(const std::string& params, LoadedModule** out) {
    // The order matters: binding needs the versions and the section addresses, relocation needs
    // the bound symbols, and exports and parameters are read from relocated memory. Write
    // protection comes last, since the steps before it still write to the module.
    try {
      check_file();
      check_versions();
      place_sections();
      bind_symbols();
      relocate();
      collect_exports();
      set_parameters(params);
      protect();
    } catch (const Failure& f) {
      // The module is not in the shared list yet, so nothing has to be unlisted. If the failure
      // came before placement, both sizes are 0 and this does nothing.
      release();
      return f.error;
    }
    return run_init(out);
  }

 private:
  [[noreturn]] void fail(int error, const std::string& why) {
    // The name is still empty if the failure comes before check_file() has read it from the
    // record.
    say(3, (m_->name.empty() ? std::string("module") : m_->name) + ": " + why + "\n");
    throw Failure{error};
  }

  void check_file() {
    elf::File& f = m_->file;
    std::string err = f.parse(m_->image.data(), m_->image.size());
    if (!err.empty()) fail(-ENOEXEC, err);
    rec_ = f.find_section(".gnu.linkonce.this_module");
    if (!rec_) fail(-ENOEXEC, "no module record (.gnu.linkonce.this_module)");
    const elf::Section& r = f.section(rec_);
    // The exact size and the writable, allocated kind are required because the section's placed
    // copy is later used directly as a struct module.
    if (r.type != elf::kShtProgbits || r.size != sizeof(struct module) ||
        !(r.flags & elf::kShfAlloc) || !(r.flags & elf::kShfWrite))
      fail(-ENOEXEC, "module record has the wrong size or kind");
    const char* name = reinterpret_cast<const char*>(f.section_data(rec_)) + 24;
    size_t len = strnlen(name, MODULE_NAME_LEN);
    // A length equal to MODULE_NAME_LEN means that no terminator was found within the field.
    if (len == 0 || len == MODULE_NAME_LEN) fail(-ENOEXEC, "module record without a proper name");
    m_->name.assign(name, len);

    // Loading runs no constructor or destructor tables, so a module relying on them would start
    // with objects that were not constructed. It is refused instead.
    for (size_t i = 1; i < f.section_count(); ++i) {
      std::string_view n = f.section_name(i);
      if (n == ".init_array" || n == ".ctors" || n == ".fini_array" || n == ".dtors")
        fail(-ENOEXEC, "module has global constructors or destructors (" + std::string(n) + ")");
    }

    // The unwinder reads the module's unwind table only in its own format.
    if (size_t u = f.find_section(".unwind_format")) {
      u32 want[UNWIND_FORMAT_LEN / 4];
      for (int w = 0; w < UNWIND_FORMAT_LEN / 4; ++w) want[w] = unwind_format_word(w);
      if (f.section(u).type != elf::kShtProgbits || f.section(u).size != sizeof want ||
          std::memcmp(f.section_data(u), want, sizeof want) != 0)
        fail(-ENOEXEC, "unwind table of another format");
    }

    std::string vermagic;
    bool have = false;
    // Aliases add up, one per record, while a repeated vermagic replaces the earlier one.
    for (auto& [k, v] : modinfo(f)) {
      if (k == "vermagic") vermagic = v, have = true;
      if (k == "alias") m_->aliases.push_back(v);
    }
    if (!have) fail(-ENOEXEC, "no version magic, refusing to load");
    if (vermagic != MODULE_VERSION_MAGIC)
      fail(-ENOEXEC, "version magic '" + vermagic + "' should be '" MODULE_VERSION_MAGIC "'");
    for (auto& other : state().modules)
      if (other->name == m_->name) fail(-EEXIST, "module is already loaded");
  }

  void check_versions() {
    elf::File& f = m_->file;
    size_t v = f.find_section("__versions");
    if (!v || f.section(v).type == elf::kShtNobits) fail(-ENOEXEC, "no symbol versions (__versions)");
    if (f.section(v).size % sizeof(modversion_info) != 0) fail(-ENOEXEC, "__versions has a bad size");
    const auto* e = reinterpret_cast<const modversion_info*>(f.section_data(v));
    size_t n = f.section(v).size / sizeof(modversion_info);
    for (size_t i = 0; i < n; ++i) {
      modversion_info entry;
      // Copied out of the image because nothing here ensures that the table is aligned for direct
      // access.
      std::memcpy(&entry, e + i, sizeof entry);
      size_t len = strnlen(entry.name, sizeof entry.name);
      if (len == 0 || len == sizeof entry.name) fail(-ENOEXEC, "__versions entry without a proper name");
      // The checksum is stored in a wider field; with the upper half known to be zero, the cast to
      // u32 below loses nothing.
      if (entry.crc >> 32) fail(-ENOEXEC, "__versions checksum wider than 32 bits");
      versions_[std::string(entry.name, len)] = u32(entry.crc);
    }
    // Checked before any memory is taken: with another module_layout checksum, the module's idea
    // of the shared structures cannot be relied on.
    auto layout = versions_.find("module_layout");
    if (layout == versions_.end() || layout->second != kapi_module_layout_crc)
      fail(-ENOEXEC, "disagrees about version of symbol module_layout");
  }

  // Works in two passes. The first gives each allocated section an offset within its region; the
  // second, once the region sizes and so the base addresses are known, records the final addresses
  // and copies the contents.
  void place_sections() {
    elf::File& f = m_->file;
    m_->section_address.assign(f.section_count(), 0);
    uintptr_t size[5] = {}, offset[64] = {};
    (void)offset;
    std::vector<uintptr_t> at(f.section_count(), 0);
    for (Region p : {Region::kText, Region::kRo, Region::kData, Region::kInitText, Region::kInitData}) {
      for (size_t i = 1; i < f.section_count(); ++i) {
        const elf::Section& s = f.section(i);
        if (!(s.flags & elf::kShfAlloc) || region_of(f, i) != p) continue;
        uintptr_t align = s.addralign ? s.addralign : 1;
        uintptr_t& sz = size[int(p)];
        // Rounds up to the section's alignment, a power of two. If the region holds 0x13 bytes and
        // the next section wants 16, that section starts at 0x20.
        sz = (sz + align - 1) & ~(align - 1);
        at[i] = sz;
        sz += s.size;
      }
    }
    // Whole pages per region let protect() give each its own access rights. With 4 KiB pages,
    // 0x1200 bytes of text, 0x300 constant and 0x10 of data take 0x2000, 0x1000 and 0x1000, so the
    // data starts at core + 0x3000.
    for (int p = 0; p < 5; ++p) part_size_[p] = page_up(size[p]);
    m_->core_size = part_size_[0] + part_size_[1] + part_size_[2];
    m_->init_size = part_size_[3] + part_size_[4];
    m_->core = arena_take(m_->core_size);
    m_->init = arena_take(m_->init_size);
    part_base_[0] = m_->core;
    part_base_[1] = part_base_[0] + part_size_[0];
    part_base_[2] = part_base_[1] + part_size_[1];
    part_base_[3] = m_->init;
    part_base_[4] = part_base_[3] + part_size_[3];
    for (size_t i = 1; i < f.section_count(); ++i) {
      const elf::Section& s = f.section(i);
      if (!(s.flags & elf::kShfAlloc)) continue;
      uintptr_t addr = part_base_[int(region_of(f, i))] + at[i];
      m_->section_address[i] = addr;
      // Sections without file contents (kShtNobits) are skipped; their memory is already zero from
      // arena_take().
      if (s.type != elf::kShtNobits && s.size)
        std::memcpy(reinterpret_cast<void*>(addr), f.section_data(i), s.size);
    }
    // This is the placed copy, not the one in the file image. Its pointers, init and exit among
    // them, are only meaningful after relocate().
    m_->record = reinterpret_cast<struct module*>(m_->section_address[rec_]);
  }

  // Fills symbol_value_ with the run-time address of each symbol, for relocate() to use. Imports
  // must be exported by someone and carry a matching checksum in the module's own version table.
  void bind_symbols() {
    elf::File& f = m_->file;
    symbol_value_.assign(f.symbol_count(), 0);
    std::string unknown;
    for (size_t i = 1; i < f.symbol_count(); ++i) {
      const elf::Symbol& sym = f.symbol(i);
      std::string name(f.symbol_name(i));
      if (sym.shndx == elf::kShnUndef) {
        if (name.empty()) continue;
        const Export* e = lookup(name);
        if (!e) {
          // A missing weak symbol is no error by itself: its value stays 0, and relocate() refuses
          // the module only if something refers to it.
          if (elf::symbol_bind(sym.info) == elf::kStbWeak) continue;
          fail(-ENOENT, "Unknown symbol " + name);
        }
        auto v = versions_.find(name);
        if (v == versions_.end()) fail(-EINVAL, "no symbol version for " + name);
        if (v->second != e->crc) fail(-EINVAL, "disagrees about version of symbol " + name);
        symbol_value_[i] = uintptr_t(e->address);
        // Each exporter is noted once. unload_module() searches these lists to refuse removing a
        // module whose symbols are still bound.
        if (e->owner != "kernel" &&
            std::find(m_->uses.begin(), m_->uses.end(), e->owner) == m_->uses.end())
          m_->uses.push_back(e->owner);
      } else if (sym.shndx == elf::kShnCommon) {
        fail(-ENOEXEC, "common symbol " + name + ": please compile with -fno-common");
      } else if (sym.shndx == elf::kShnAbs) {
        symbol_value_[i] = sym.value;
      } else if (sym.shndx < elf::kShnLoReserve) {
        if (m_->section_address[sym.shndx] == 0) continue;  // in a section not loaded
        // A value equal to the section's size is accepted, as a symbol marking the end of a
        // section has it.
        if (sym.value > f.section(sym.shndx).size)
          fail(-ENOEXEC, "symbol " + name + " lies outside its section");
        symbol_value_[i] = m_->section_address[sym.shndx] + sym.value;
      } else {
        fail(-ENOEXEC, "symbol " + name + " in a reserved section index");
      }
    }
    // Module code refers to itself through __this_module, so that symbol must be global and sit at
    // the very start of the record section, or code and loader would use different records.
    size_t this_index = 0;
    for (size_t i = 1; i < f.symbol_count(); ++i)
      if (f.symbol_name(i) == "__this_module" && f.symbol(i).shndx == rec_) this_index = i;
    if (!this_index || f.symbol(this_index).value != 0 ||
        elf::symbol_bind(f.symbol(this_index).info) != elf::kStbGlobal)
      fail(-ENOEXEC, "__this_module is not the module record");
  }

  void relocate() {
    elf::File& f = m_->file;
    for (size_t r = 1; r < f.section_count(); ++r) {
      const elf::Section& rs = f.section(r);
      if (rs.type != elf::kShtRela) continue;
      size_t target = rs.info;
      // Such a section has no address to patch, so its relocations are skipped as a whole.
      if (!(f.section(target).flags & elf::kShfAlloc)) continue;  // debug information
      uintptr_t base = m_->section_address[target];
      uint64_t limit = f.section(target).size;
      for (const elf::Rela& rel : f.relocations(r)) {
        uint32_t type = elf::rela_type(rel.info), symi = elf::rela_symbol(rel.info);
        if (type == elf::kRelNone) continue;
        if (symi == 0 || symi >= f.symbol_count()) fail(-ENOEXEC, "relocation against a bad symbol index");
        const elf::Symbol& sym = f.symbol(symi);
        // Absolute symbols have an index in the reserved range and are let through: they have a
        // value without having a section.
        if (sym.shndx != elf::kShnUndef && sym.shndx < elf::kShnLoReserve &&
            m_->section_address[sym.shndx] == 0)
          fail(-ENOEXEC, "relocation against section " + std::string(f.section_name(sym.shndx)) +
                             ", which is not loaded");
        if (sym.shndx == elf::kShnUndef && symbol_value_[symi] == 0 && !f.symbol_name(symi).empty())
          fail(-ENOENT, "relocation against unresolved weak symbol " + std::string(f.symbol_name(symi)));
        uint64_t width = type == elf::kRel64 ? 8 : 4;
        // The offset is compared first so that limit - rel.offset cannot wrap. With a limit of 16
        // and an offset of 12, a 4-byte field fits and an 8-byte one is refused.
        if (rel.offset > limit || width > limit - rel.offset)
          fail(-ENOEXEC, "relocation outside its section");
        uintptr_t loc = base + rel.offset;
        uint64_t s_plus_a = uint64_t(symbol_value_[symi]) + uint64_t(rel.addend);
        switch (type) {
          case elf::kRel64: {
            uint64_t old;
            std::memcpy(&old, reinterpret_cast<void*>(loc), 8);
            // These relocations carry their addend in the record, so the field itself should still
            // be zero. Anything else means unexpected contents or a place that was already
            // patched.
            if (old) fail(-ENOEXEC, "invalid relocation target, existing value is nonzero");
            std::memcpy(reinterpret_cast<void*>(loc), &s_plus_a, 8);
            break;
          }
          case elf::kRelPc32:
          // Treated like kRelPc32: with the arena within reach of the exports, a call can go
          // straight to its target without a jump table.
          case elf::kRelPlt32: {
            // The distance from the patched field to the target. A symbol at 0x5000 with addend -4
            // and a field at 0x1001 gives 0x3ffb; the processor adds that to the following
            // address, 0x1005, and arrives at 0x5000.
            int64_t v = int64_t(s_plus_a - uint64_t(loc));
            if (v < INT32_MIN || v > INT32_MAX)
              fail(-ENOEXEC, "overflow in relocation type " + std::to_string(type));
            uint32_t old;
            std::memcpy(&old, reinterpret_cast<void*>(loc), 4);
            if (old) fail(-ENOEXEC, "invalid relocation target, existing value is nonzero");
            int32_t v32 = int32_t(v);
            std::memcpy(reinterpret_cast<void*>(loc), &v32, 4);
            break;
          }
          default:
            fail(-ENOEXEC, "Unknown rela relocation: " + std::to_string(type));
        }
      }
    }
  }

  bool in_core(uintptr_t a, size_t n = 1) const {
    // Testing n against the size first keeps core_size - n from wrapping. With core at 0x1000 and
    // size 0x100, address 0x10ff passes for one byte and 0x1100 does not. It goes through mp_
    // because run_init() calls it after m_ has been moved away.
    return a >= mp_->core && n <= mp_->core_size && a - mp_->core <= mp_->core_size - n;
  }

  // Reads a string through a pointer taken from the module's own tables: it must start in core
  // memory and end there, otherwise loading fails with -ENOEXEC.
  std::string core_string(uintptr_t a) const {
    if (!in_core(a)) fail_const("string pointer outside the module");
    const char* p = reinterpret_cast<const char*>(a);
    size_t len = strnlen(p, mp_->core + mp_->core_size - a);
    if (a + len == mp_->core + mp_->core_size) fail_const("string runs off the module's memory");
    return std::string(p, len);
  }
  [[noreturn]] void fail_const(const std::string& why) const {
    const_cast<Loader*>(this)->fail(-ENOEXEC, why);
  }

  // Pairs entry i of __ksymtab with the 4-byte checksum i of __kcrctab. The names go to the
  // module's own list, which lookup() sees only once run_init() has listed the module.
  void collect_exports() {
    elf::File& f = m_->file;
    size_t tab = f.find_section("__ksymtab");
    if (!tab) return;
    size_t crcs = f.find_section("__kcrctab");
    size_t n = f.section(tab).size / sizeof(kernel_symbol);
    if (f.section(tab).size % sizeof(kernel_symbol) || !crcs || f.section(crcs).size != n * 4)
      fail(-ENOEXEC, "export table and its checksums disagree");
    for (size_t i = 0; i < n; ++i) {
      uintptr_t entry = m_->section_address[tab] + i * sizeof(kernel_symbol);
      kernel_symbol ks;
      std::memcpy(&ks, reinterpret_cast<void*>(entry), sizeof ks);
      // Both offsets are signed and count from the field that holds them; the name field lies 4
      // bytes into the entry. An entry at 0x2000 with a name_offset of 0x10 has its name at
      // 0x2014.
      uintptr_t value = entry + uintptr_t(intptr_t(ks.value_offset));
      uintptr_t name = entry + 4 + uintptr_t(intptr_t(ks.name_offset));
      u32 crc;
      std::memcpy(&crc, reinterpret_cast<void*>(m_->section_address[crcs] + 4 * i), 4);
      std::string sym = core_string(name);
      if (!in_core(value)) fail(-ENOEXEC, "export " + sym + " points outside the module");
      // Binding goes by name alone and takes the first match, so a name that already has an
      // exporter is refused.
      if (const Export* e = lookup(sym))
        fail(-ENOEXEC, "exports duplicate symbol " + sym + " (owned by " + e->owner + ")");
      m_->exports.push_back({sym, reinterpret_cast<const void*>(value), crc, m_->name});
    }
  }

  // Applies whitespace-separated words in the order given, before init runs, so init finds the
  // values in place. Quotes have no special meaning, so a value cannot contain a space.
  void set_parameters(const std::string& params) {
    elf::File& f = m_->file;
    size_t sec = f.find_section("__param");
    std::vector<kernel_param*> kps;
    if (sec) {
      if (f.section(sec).size % sizeof(kernel_param)) fail(-ENOEXEC, "__param has a bad size");
      for (size_t i = 0; i < f.section(sec).size / sizeof(kernel_param); ++i)
        kps.push_back(reinterpret_cast<kernel_param*>(m_->section_address[sec]) + i);
    }
    std::istringstream words(params);
    std::string word;
    while (words >> word) {
      size_t eq = word.find('=');
      std::string key = word.substr(0, eq);
      std::string val = eq == std::string::npos ? "" : word.substr(eq + 1);
      kernel_param* found = nullptr;
      for (kernel_param* kp : kps)
        if (core_string(uintptr_t(kp->name)) == key) found = kp;
      if (!found) {
        // An unknown name is only logged; the load goes on with the next word.
        say(4, m_->name + ": unknown parameter '" + key + "' ignored\n");
        continue;
      }
      if (!found->ops || !found->ops->set) fail(-EINVAL, "parameter " + key + " cannot be set");
      // A bare "debug" passes null while "debug=" passes an empty string, so the setter can tell
      // them apart. A negative result becomes the error of the whole load.
      int err = found->ops->set(eq == std::string::npos ? nullptr : val.c_str(), found);
      if (err < 0) fail(err, "'" + val + "' invalid for parameter '" + key + "'");
    }
  }

  // Writable data (2) and init data (4) are left out on purpose: they keep the read and write
  // access given by arena_take().
  void protect() {
    auto prot = [](uintptr_t base, uintptr_t size, int p) {
      if (size && mprotect(reinterpret_cast<void*>(base), size, p) != 0) panic("mprotect failed");
    };
    prot(part_base_[0], part_size_[0], PROT_READ | PROT_EXEC);
    prot(part_base_[1], part_size_[1], PROT_READ);
    prot(part_base_[3], part_size_[3], PROT_READ | PROT_EXEC);
  }

  int run_init(LoadedModule** out) {
    LoadedModule* m = m_.get();
    {
      // Listed before init runs, so that services called from init can already find the module by
      // name or address. The guard ends with this block because module code must not run under it.
      Guard g(tables());
      state().modules.push_back(std::move(m_));
    }
    int r = 0;
    if (m->record->init) {
      // The init function may lie in either block; a pointer to anywhere else is refused before it
      // is called.
      if (!in_core(uintptr_t(m->record->init)) &&
          !(uintptr_t(m->record->init) >= m->init && uintptr_t(m->record->init) < m->init + m->init_size)) {
        say(3, m->name + ": init function outside the module\n");
        unlist(m);
        return -ENOEXEC;
      }
      r = m->record->init();
    }
    if (r < 0) {
      std::vector<std::string> refs;
      // Looks for registrations that still point into either block while the module is listed;
      // both blocks are about to become inaccessible.
      references_into(m->core, m->core + m->core_size, refs);
      references_into(m->init, m->init + m->init_size, refs);
      for (const auto& ref : refs) bug(m->name + ": init failed but left " + ref);
      say(7, m->name + ": init failed with error " + std::to_string(r) + "\n");
      unlist(m);
      return r;
    }
    if (r > 0)
      say(4, m->name + ": '" + m->name + "'->init suspiciously returned " + std::to_string(r) +
                 ", it should follow 0/-E convention\n");
    // Init memory is gone once init has returned.
    if (m->init_size) {
      // protect() left init text without write access, so it is opened again for the fill before
      // the whole block is closed.
      mprotect(reinterpret_cast<void*>(m->init), m->init_size, PROT_READ | PROT_WRITE);
      std::memset(reinterpret_cast<void*>(m->init), 0xcc, m->init_size);
      mprotect(reinterpret_cast<void*>(m->init), m->init_size, PROT_NONE);
    }
    m->init_released = true;
    // Written only on success; a failed load leaves the caller's pointer untouched.
    if (out) *out = m;
    return 0;
  }

  // Destroys the module along with its list entry, so m must not be used afterwards; run_init()
  // does its logging first.
  void unlist(LoadedModule* m) {
    arena_retire(m->core, m->core_size);
    arena_retire(m->init, m->init_size);
    Guard g(tables());
    auto& v = state().modules;
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& p) { return p.get() == m; }), v.end());
  }

  void release() {
    if (!m_) return;
    arena_retire(m_->core, m_->core_size);
    arena_retire(m_->init, m_->init_size);
  }

  std::unique_ptr<LoadedModule> m_;
  // The same object as m_, but still usable after ownership has moved to the shared list.
  LoadedModule* mp_;
  size_t rec_ = 0;
  std::map<std::string, u32> versions_;
  std::vector<uintptr_t> symbol_value_;
  uintptr_t part_base_[5] = {}, part_size_[5] = {};
};

std::vector<u8> read_file(const std::string& path, bool* ok) {
  // Only opening the file decides *ok; an empty file counts as read and gives no bytes.
  std::ifstream in(path, std::ios::binary);
  *ok = bool(in);
  return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

namespace internal {

void reset_loader() {
  LoaderState& s = state();
  Guard g(tables());
  // Invalidates each LoadedModule* handed out so far.
  s.modules.clear();
  s.published.clear();
  s.files.clear();
  if (s.arena && s.arena_used) {
    mprotect(reinterpret_cast<void*>(s.arena), s.arena_used, PROT_NONE);
    // Gives the pages back to the system but keeps the address range reserved, so the next load
    // starts again at the arena's beginning.
    madvise(reinterpret_cast<void*>(s.arena), s.arena_used, MADV_DONTNEED);
  }
  s.arena_used = 0;
}

// A module that can be unloaded but still is at the end: its exit never ran,
// so nothing checked that it undoes its registrations.
void check_loader(std::vector<std::string>& out) {
  Guard g(tables());
  for (const auto& m : state().modules)
    if (m->record->exit) out.push_back("module " + m->name + " left loaded");
}

void references_into(uintptr_t lo, uintptr_t hi, std::vector<std::string>& out) {
  net_references(lo, hi, out);
  device_references(lo, hi, out);
  platform_references(lo, hi, out);
}

bool address_in_module(const void* address, std::string* owner) {
  uintptr_t a = uintptr_t(address);
  // Init memory counts only until it is released, whereas module_owns() goes on matching it.
  // *owner is written only when a module is found.
  for (auto& m : state().modules)
    if ((a >= m->core && a < m->core + m->core_size) ||
        (!m->init_released && a >= m->init && a < m->init + m->init_size)) {
      if (owner) *owner = m->name;
      return true;
    }
  return false;
}

}  // namespace internal

int load_module(const std::vector<uint8_t>& image, const std::string& params, LoadedModule** out) {
  auto m = std::make_unique<LoadedModule>();
  // The module keeps its own copy, since parse() is given a pointer into it and module_symbol()
  // reads the parsed file long after the caller's buffer may be gone.
  m->image = image;
  Loader loader(std::move(m));
  return loader.load(params, out);
}

int load_module_file(const std::string& path, const std::string& params, LoadedModule** out) {
  bool ok;
  std::vector<u8> bytes = read_file(path, &ok);
  if (!ok) {
    say(3, "cannot read module file " + path + "\n");
    return -ENOENT;
  }
  return load_module(bytes, params, out);
}

int unload_module(const std::string& name) {
  LoadedModule* m = find_module(name);
  if (!m) return -ENOENT;
  // Refused before exit runs, so a module that others are bound to stays fully working.
  for (auto& other : state().modules)
    if (std::find(other->uses.begin(), other->uses.end(), name) != other->uses.end()) {
      say(4, "Module " + name + " is in use by " + other->name + "\n");
      return -EBUSY;
    }
  if (!m->record->exit) {
    say(4, name + ": has no exit function and cannot be unloaded\n");
    return -EBUSY;
  }
  // Called without the guard, as module code must be. It also has to come before the memory is
  // retired, since both the record and the exit code lie in the core block.
  m->record->exit();
  std::vector<std::string> refs;
  // Whatever exit failed to unregister is recorded through bug(), but the unload still completes
  // and returns 0. Init memory needs no look here, having been retired after init.
  references_into(m->core, m->core + m->core_size, refs);
  for (const auto& ref : refs) bug(name + ": unloaded but left " + ref);
  arena_retire(m->core, m->core_size);
  Guard g(tables());
  auto& v = state().modules;
  v.erase(std::remove_if(v.begin(), v.end(), [&](auto& p) { return p.get() == m; }), v.end());
  return 0;
}

LoadedModule* find_module(const std::string& name) {
  Guard g(tables());
  for (auto& m : state().modules)
    if (m->name == name) return m.get();
  return nullptr;
}

std::vector<std::string> loaded_modules() {
  Guard g(tables());
  std::vector<std::string> out;
  for (auto& m : state().modules) out.push_back(m->name);
  return out;
}

std::string module_name(const LoadedModule* mod) { return mod ? mod->name : ""; }

// Searches the symbol table for the plain name first and then for the file-local C++ form: "count"
// is also tried as "_ZL5count". A symbol from an init section still yields its address, although
// that memory is inaccessible after init.
void* module_symbol(const LoadedModule* mod, const std::string& symbol) {
  if (!mod) return nullptr;
  const elf::File& f = mod->file;
  // File-local variables carry their C++ name even inside extern "C".
  const std::string local = "_ZL" + std::to_string(symbol.size()) + symbol;
  for (const std::string& want : {symbol, local})
    for (size_t i = 1; i < f.symbol_count(); ++i) {
      const elf::Symbol& s = f.symbol(i);
      if (f.symbol_name(i) != want || s.shndx == elf::kShnUndef || s.shndx >= elf::kShnLoReserve)
        continue;
      uintptr_t base = mod->section_address[s.shndx];
      if (base) return reinterpret_cast<void*>(base + s.value);
    }
  return nullptr;
}

void* find_export(const std::string& symbol) {
  Guard g(tables());
  const Export* e = lookup(symbol);
  return e ? const_cast<void*>(e->address) : nullptr;
}

bool module_owns(const LoadedModule* mod, const void* address) {
  uintptr_t a = uintptr_t(address);
  return mod && ((a >= mod->core && a < mod->core + mod->core_size) ||
                 (a >= mod->init && a < mod->init + mod->init_size));
}

void add_module_file(const std::string& path) {
  Guard g(tables());
  state().files.push_back(path);
}

int request_module(const std::string& alias) {
  std::vector<std::string> files;
  {
    Guard g(tables());
    // Works on a copy so that the guard is not held while load_module() runs the module's init.
    files = state().files;
  }
  for (const auto& path : files) {
    bool ok;
    std::vector<u8> bytes = read_file(path, &ok);
    elf::File f;
    // Files that cannot be read or parsed are passed over silently; another one may still offer
    // the alias.
    if (!ok || !f.parse(bytes.data(), bytes.size()).empty()) continue;
    // Aliases must match exactly, without wildcards. The first file offering the alias decides the
    // result: if its load fails, for example with -EEXIST, later files are not tried.
    for (auto& [k, v] : modinfo(f))
      if (k == "alias" && v == alias) return load_module(bytes, "");
  }
  return -ENOENT;
}

void publish_export(const std::string& name, const void* address, u32 crc, const std::string& owner) {
  Guard g(tables());
  // Binding takes the first exporter of a name: a second one would be
  // silently shadowed (or shadow a module's export), so it is refused.
  if (const Export* e = lookup(name)) {
    // Publishing the identical export again is harmless and changes nothing; any difference is
    // recorded as a misuse, and the first export stays in force.
    if (e->address != address || e->crc != crc || e->owner != owner)
      bug("publish_export: " + name + " is already exported by " + e->owner);
    return;
  }
  state().published.push_back({name, address, crc, owner});
}

}  // namespace kernel
