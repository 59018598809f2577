// The loader's strictness, shown on damaged copies of a real module file,
// and what it does to a module it accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/kernel/elf_file.h"
#include "tests/unit/modules_common/kernel_fixture.h"

namespace {

using module_test::KernelTest;
using module_test::log_text;
using module_test::module_image;

using Image = std::vector<uint8_t>;

// Pairs a module image with its parsed ELF view so that a damage function can find bytes by
// section or symbol name and change them in place. The image is held by reference, so edits land
// in the very bytes later given to the loader. It must be built while the image is still intact,
// because its lookups rest on a successful parse.
struct View {
  Image& image;
  elf::File file;
  explicit View(Image& i) : image(i) {
    std::string err = file.parse(image.data(), image.size());
    EXPECT_EQ(err, "");
  }
  uint8_t* section(const char* name) {
    // Index 0 is ELF's reserved null section, so it doubles as "not found". The expectation fails
    // the test but doesn't stop it.
    size_t i = file.find_section(name);
    EXPECT_NE(i, 0u) << name;
    return image.data() + file.section(i).offset;
  }
  size_t section_size(const char* name) { return file.section(file.find_section(name)).size; }
  // The import entry of a symbol.
  modversion_info* version(const char* sym) {
    auto* e = reinterpret_cast<modversion_info*>(section("__versions"));
    for (size_t i = 0; i < section_size("__versions") / sizeof(modversion_info); ++i)
      if (std::strcmp(e[i].name, sym) == 0) return &e[i];
    // The first entry is returned after the failure is recorded, so callers can dereference the
    // result without a null check.
    ADD_FAILURE() << "no import entry " << sym;
    return e;
  }
  elf::Rela* first_rela(const char* name) { return reinterpret_cast<elf::Rela*>(section(name)); }
  char* find_text(const char* section_name, const char* text) {
    char* base = reinterpret_cast<char*>(section(section_name));
    // The view carries the section's size because sections such as .modinfo hold many
    // NUL-terminated strings; a C string search would stop at the first NUL.
    std::string_view all(base, section_size(section_name));
    size_t at = all.find(text);
    EXPECT_NE(at, std::string_view::npos) << text;
    return base + at;
  }
  // Overwrites a symbol's name in the string table. The new name is copied without its terminator,
  // so it must be as long as the old one: a shorter one would keep the old tail, and a longer one
  // would run into the next string. The search starts at 1 because ELF symbol 0 is the reserved
  // null symbol.
  void rename_symbol(const char* from, const char* to) {
    for (size_t i = 1; i < file.symbol_count(); ++i)
      if (file.symbol_name(i) == from) {
        // A symbol table's link field is the section index of its string table; the symbol's name
        // is an offset into that table.
        size_t strtab = file.section(file.symtab_index()).link;
        char* p = reinterpret_cast<char*>(image.data() + file.section(strtab).offset +
                                          file.symbol(i).name);
        std::memcpy(p, to, std::strlen(to));
        return;
      }
    ADD_FAILURE() << "no symbol " << from;
  }
};

TEST_F(KernelTest, LoaderRefusesDamagedModuleFiles) {
  struct {
    const char* what;
    std::function<void(View&)> damage;
    int error;
    const char* message;  // exact log text
  } cases[] = {
      {"wrong version magic",
       [](View& v) { v.find_text(".modinfo", "vermagic=6.10.10")[15] = '1'; }, -ENOEXEC,
       "dummy: version magic '6.10.11-quendo SMP preempt mod_unload modversions ' should be "
       "'6.10.10-quendo SMP preempt mod_unload modversions '\n"},
      {"no version magic", [](View& v) { v.find_text(".modinfo", "vermagic=")[7] = 'X'; },
       -ENOEXEC, "dummy: no version magic, refusing to load\n"},
      {"wrong import checksum", [](View& v) { v.version("register_netdevice")->crc ^= 1; },
       -EINVAL, "dummy: disagrees about version of symbol register_netdevice\n"},
      {"wrong module_layout checksum", [](View& v) { v.version("module_layout")->crc ^= 0x100; },
       -ENOEXEC, "dummy: disagrees about version of symbol module_layout\n"},
      {"checksum wider than 32 bits", [](View& v) { v.version("rtnl_lock")->crc |= 1ull << 40; },
       -ENOEXEC, "dummy: __versions checksum wider than 32 bits\n"},
      {"import without version", [](View& v) { v.version("consume_skb")->name[10] = 'X'; },
       -EINVAL, "dummy: no symbol version for consume_skb\n"},
      {"unknown symbol",
       [](View& v) {
         v.rename_symbol("ether_setup", "ether_setuq");
         std::memcpy(v.version("ether_setup")->name, "ether_setuq", 11);
       },
       -ENOENT, "dummy: Unknown symbol ether_setuq\n"},
      {"unknown relocation type",
       [](View& v) {
         elf::Rela* r = v.first_rela(".rela.text");
         r->info = (r->info & ~0xffffffffull) | 10;  // R_X86_64_32
       },
       -ENOEXEC, "dummy: Unknown rela relocation: 10\n"},
      {"relocation outside its section",
       [](View& v) { v.first_rela(".rela.text")->offset = v.section_size(".text") - 2; }, -ENOEXEC,
       "dummy: relocation outside its section\n"},
      {"relocation against a bad symbol",
       [](View& v) {
         elf::Rela* r = v.first_rela(".rela.data");
         r->info = (uint64_t(0xffffff) << 32) | (r->info & 0xffffffff);
       },
       -ENOEXEC, "dummy: relocation against a bad symbol index\n"},
      {"program headers", [](View& v) { reinterpret_cast<elf::Header*>(v.image.data())->phnum = 1; },
       -ENOEXEC, "module: relocatable object with program headers\n"},
      {"wrong machine", [](View& v) { reinterpret_cast<elf::Header*>(v.image.data())->machine = 3; },
       -ENOEXEC, "module: not an x86-64 object\n"},
      {"not ELF", [](View& v) { v.image[1] = 'X'; }, -ENOEXEC, "module: not an ELF file\n"},
      {"truncated", [](View& v) { v.image.resize(v.image.size() / 2); }, -ENOEXEC, nullptr},
      {"section outside the file",
       [](View& v) {
         auto* h = reinterpret_cast<elf::Header*>(v.image.data());
         auto* s = reinterpret_cast<elf::Section*>(v.image.data() + h->shoff);
         s[v.file.find_section(".text")].offset = v.image.size();
       },
       -ENOEXEC, nullptr},
      {"unwind table of another format", [](View& v) { v.section(".unwind_format")[19] ^= 1; },
       -ENOEXEC, "dummy: unwind table of another format\n"},
      {"unwind format identifier cut short",
       [](View& v) {
         auto* h = reinterpret_cast<elf::Header*>(v.image.data());
         auto* s = reinterpret_cast<elf::Section*>(v.image.data() + h->shoff);
         s[v.file.find_section(".unwind_format")].size = 16;
       },
       -ENOEXEC, "dummy: unwind table of another format\n"},
      {"no module record", [](View& v) { v.find_text(".shstrtab", ".gnu.linkonce")[1] = 'X'; },
       -ENOEXEC, "module: no module record (.gnu.linkonce.this_module)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kernel::reset();
    Image image = module_image("dummy");
    View view(image);
    c.damage(view);
    EXPECT_EQ(kernel::load_module(image, ""), c.error) << log_text();
    if (c.message) EXPECT_TRUE(kernel::logged(3, c.message)) << log_text();
    EXPECT_TRUE(kernel::loaded_modules().empty());
    EXPECT_FALSE(kernel::net::link_type_registered("dummy"));
    EXPECT_TRUE(kernel::problems().empty()) << module_test::joined(kernel::problems());
  }
}

// Permissions of the page holding an address, from /proc/self/maps.
std::string page_permissions(const void* address) {
  // Each line starts like "1000-3000 r-xp": two hex bounds around a dash, then four permission
  // letters. The upper bound is exclusive, and the fourth letter (private or shared) is dropped,
  // so 0x2fff gives "r-x". The address is compared but never read, which lets the function be used
  // on inaccessible pages.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  uintptr_t a = uintptr_t(address);
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    uintptr_t lo, hi;
    char dash;
    std::string perms;
    in >> std::hex >> lo >> dash >> hi >> perms;
    if (a >= lo && a < hi) return perms.substr(0, 3);
  }
  return "unmapped";
}

// Checks page permissions after a successful load. Init symbols are expected as "---" and not
// "unmapped": their pages can no longer be used, yet the address range still belongs to the
// module.
TEST_F(KernelTest, LoaderProtectsTextAndConstantsAndRetiresInitMemory) {
  kernel::LoadedModule* mod = nullptr;
  ASSERT_EQ(kernel::load_module(module_image("dummy"), "numdummies=2", &mod), 0) << log_text();
  struct {
    const char* symbol;
    const char* permissions;
  } cases[] = {
      {"dummy_xmit", "r-x"},         // .text
      {"dummy_netdev_ops", "r--"},   // constant data, relocated
      {"dummy_link_ops", "rw-"},     // .data
      {"__this_module", "rw-"},
      {"dummy_init_module", "---"},  // init text, gone
      {"__addressable_init_module", "---"},
  };
  for (const auto& c : cases) {
    void* p = kernel::module_symbol(mod, c.symbol);
    ASSERT_NE(p, nullptr) << c.symbol;
    EXPECT_TRUE(kernel::module_owns(mod, p));
    EXPECT_EQ(page_permissions(p), c.permissions) << c.symbol;
  }
  // The parameter string must have reached the module's own variable in its loaded data.
  EXPECT_EQ(*static_cast<int*>(kernel::module_symbol(mod, "numdummies")), 2);
  auto* record = static_cast<struct module*>(kernel::module_symbol(mod, "__this_module"));
  EXPECT_STREQ(record->name, "dummy");
  // The exit pointer in the module record must hold the address where the function was loaded.
  EXPECT_EQ((void*)record->exit, kernel::module_symbol(mod, "dummy_cleanup_module"));
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
  // Unloading must leave the kernel's own exports readable. The other two permission letters are
  // left open.
  EXPECT_EQ(page_permissions(kernel::find_export("kfree")).substr(0, 1), "r");
}

TEST_F(KernelTest, LoaderParametersAndModuleList) {
  struct {
    const char* params;
    int error;
    // Log level of the message; not looked at when the message is null.
    int level;
    const char* message;
  } cases[] = {
      {"numdummies=abc", -EINVAL, 3, "dummy: 'abc' invalid for parameter 'numdummies'\n"},
      {"numdummies=99999999999", -ERANGE, 3,
       "dummy: '99999999999' invalid for parameter 'numdummies'\n"},
      {"numdummies", -EINVAL, 3, "dummy: '' invalid for parameter 'numdummies'\n"},
      {"bogus=1 numdummies=0", 0, 4, "dummy: unknown parameter 'bogus' ignored\n"},
      {"numdummies=0x2", 0, -2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    kernel::reset();
    EXPECT_EQ(kernel::load_module(module_image("dummy"), c.params), c.error) << log_text();
    if (c.message) EXPECT_TRUE(kernel::logged(c.level, c.message)) << log_text();
    // A failed load leaves no module to unload, so this runs for the accepted parameter strings
    // alone.
    if (c.error == 0) ASSERT_EQ(kernel::unload_module("dummy"), 0);
    EXPECT_TRUE(kernel::problems().empty()) << module_test::joined(kernel::problems());
  }
  kernel::reset();
  ASSERT_EQ(kernel::load_module(module_image("dummy"), "numdummies=0x2"), 0);
  // The hex value 0x2 is read as 2, which shows as two devices.
  EXPECT_EQ(kernel::net::devices().size(), 2u);
  // A second load under the same name is refused, and the list must still hold a single entry.
  EXPECT_EQ(kernel::load_module(module_image("dummy")), -EEXIST);
  EXPECT_EQ(kernel::loaded_modules(), std::vector<std::string>{"dummy"});
  EXPECT_EQ(kernel::unload_module("nosuch"), -ENOENT);
  ASSERT_EQ(kernel::unload_module("dummy"), 0);
  // An unloaded module gets the same error as a name that was never loaded.
  EXPECT_EQ(kernel::unload_module("dummy"), -ENOENT);
}

// A module whose exports another module binds stays until that user is gone.
TEST_F(KernelTest, UnloadRefusesAModuleInUseUntilItsUserGoes) {
  const std::string board = std::string(LOADER_FIXTURE_DIR) + "/c2board.module";
  EXPECT_EQ(kernel::load_module_file(board), -ENOENT);
  EXPECT_TRUE(kernel::logged(3, "c2board: Unknown symbol c2port_device_unregister\n")) << log_text();
  ASSERT_EQ(kernel::load_module(module_image("core")), 0) << log_text();
  ASSERT_EQ(kernel::load_module_file(board), 0) << log_text();
  EXPECT_EQ(kernel::unload_module("core"), -EBUSY);
  EXPECT_TRUE(kernel::logged(4, "Module core is in use by c2board\n")) << log_text();
  EXPECT_EQ(kernel::loaded_modules(), (std::vector<std::string>{"core", "c2board"}));
  ASSERT_EQ(kernel::unload_module("c2board"), 0);
  EXPECT_EQ(kernel::unload_module("core"), 0);
  EXPECT_TRUE(kernel::loaded_modules().empty());
}

}  // namespace

// A module that could be unloaded but is still there at the end never had its
// exit checked; one without an exit function stays by design.
TEST_F(KernelTest, ProblemsListAModuleLeftLoaded) {
  // nicbase registers nothing, so nothing but the module itself is left.
  ASSERT_EQ(kernel::load_module(module_image("nicbase")), 0) << log_text();
  // The file is nicbase but the module calls itself 8390, and that is the name used for reporting
  // and unloading. The entry must vanish once the module is unloaded.
  EXPECT_EQ(kernel::problems(), std::vector<std::string>{"module 8390 left loaded"});
  ASSERT_EQ(kernel::unload_module("8390"), 0);
  EXPECT_EQ(kernel::problems(), std::vector<std::string>{});
  // freqplat, which has no exit, stays loaded past its tests' clean end.
}
