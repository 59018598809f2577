// The records every module file carries for the kernel proper's loader, and
// the macros that emit them. A module source uses, in this order of records:
//   ALIAS/DESCRIPTION/LICENSE/AUTHOR_RECORD, PARAM_TEXT_RECORD + PARAM_RECORD,
//   module_init(fn), module_exit(fn) (or none), MODULE_RECORD("name").
// The completing build step (tools/modfinish) adds depends, retpoline,
// intree, name and vermagic to .modinfo, the import table and the build id.
#pragma once

#include "modules/api/types.h"
#include "modules/api/kapi_crc.h"

#define MODULE_VERSION_MAGIC "6.10.10-quendo SMP preempt mod_unload modversions "
#define MODULE_NAME_LEN 56

// Module record (.gnu.linkonce.this_module). The loader owns every byte but
// name, init and exit.
struct module {
  u8 loader_state[24];
  char name[MODULE_NAME_LEN];
  u8 loader_area1[312 - 24 - MODULE_NAME_LEN];
  int (*init)(void);
  u8 loader_area2[1176 - 312 - 8];
  void (*exit)(void);
  u8 loader_area3[1216 - 1176 - 8];
} __attribute__((aligned(64)));
static_assert(sizeof(struct module) == 1216, "module record size");
static_assert(kapi_offsetof(struct module, name) == 24, "module name offset");
static_assert(kapi_offsetof(struct module, init) == 312, "module init offset");
static_assert(kapi_offsetof(struct module, exit) == 1176, "module exit offset");

// Import table entry (__versions).
struct modversion_info {
  u64 crc;  // upper 32 bits 0
  char name[64 - 8];
};
static_assert(sizeof(struct modversion_info) == 64, "import entry size");

struct kernel_param;
struct kernel_param_ops {
  unsigned int flags;
  int (*set)(const char* val, const struct kernel_param* kp);
  int (*get)(char* buffer, const struct kernel_param* kp);
  void (*free)(void* arg);
};

// Parameter record (__param).
struct kernel_param {
  const char* name;
  struct module* mod;
  const struct kernel_param_ops* ops;
  u16 perm;
  s8 level;
  u8 flags;
  u8 padding[4];
  void* arg;
};
static_assert(sizeof(struct kernel_param) == 40, "parameter record size");
static_assert(kapi_offsetof(struct kernel_param, ops) == 16, "");
static_assert(kapi_offsetof(struct kernel_param, perm) == 24, "");
static_assert(kapi_offsetof(struct kernel_param, level) == 26, "");
static_assert(kapi_offsetof(struct kernel_param, arg) == 32, "");

// Export table entry (__ksymtab): place-relative offsets.
struct kernel_symbol {
  s32 value_offset;
  s32 name_offset;
  s32 namespace_offset;
};
static_assert(sizeof(struct kernel_symbol) == 12, "export entry size");

// Unwind table, one row per change of the frame rule: .unwind_ip holds an
// i32 place-relative offset to the first instruction the row covers (sorted
// within each code section), .unwind_table the rows in the same order; a
// row holds until the next one. .unwind_format holds the 20-byte format
// identifier, which the kernel proper's unwinder compares with its own.
struct unwind_row {
  s16 cfa_offset;  // canonical frame address = register + offset
  s16 bp_offset;   // where the caller's rbp is saved, from that address; 0: still in rbp
  u8 cfa_register;
  u8 reserved;
};
static_assert(sizeof(struct unwind_row) == 6, "unwind row size");
#define UNWIND_REG_NONE 0  // past the end of a function: nothing known
#define UNWIND_REG_SP 1
#define UNWIND_REG_BP 2
#define UNWIND_FORMAT_TEXT \
  "unwind_row 6: s16 cfa_offset, s16 bp_offset, u8 cfa_register (0 none, 1 sp, 2 bp), u8 0"
#define UNWIND_FORMAT_LEN 20
// The identifier: five CRC-32 words of the format text, each with its index.
constexpr u32 unwind_format_word(int i) {
  return kapi_crc32(UNWIND_FORMAT_TEXT) ^ (kapi_crc32(UNWIND_FORMAT_TEXT "#") * u32(i + 1));
}

#define __init __attribute__((section(".init.text")))
#define __exit __attribute__((section(".exit.text")))
#define __initdata __attribute__((section(".init.data")))
// Constant records needed only while init runs.
#define __initconst __attribute__((section(".init.rodata")))

// ---- text records (.modinfo) ------------------------------------------------
// Each record is one zero-ended string; alignment 1 so records abut.
#define TEXT_RECORD(tag, text)                                                  \
  static const char KAPI_UNIQUE(__modinfo_)[]                                   \
      __attribute__((section(".modinfo"), used, aligned(1))) = #tag "=" text

#define LICENSE_RECORD(text) TEXT_RECORD(license, text)
#define DESCRIPTION_RECORD(text) TEXT_RECORD(description, text)
#define AUTHOR_RECORD(text) TEXT_RECORD(author, text)
#define ALIAS_RECORD(text) TEXT_RECORD(alias, text)
#define PARAM_TEXT_RECORD(var, text) TEXT_RECORD(parm, #var ":" text)

// ---- parameters (__param) ---------------------------------------------------
extern "C" KAPI_HIDDEN const struct kernel_param_ops param_ops_int;
extern "C" struct module __this_module;

// A parameter named after its variable.
#define PARAM_RECORD(var, type, perm_bits)                                      \
  static const char __param_str_##var[] = #var;                                 \
  TEXT_RECORD(parmtype, #var ":" #type);                                        \
  static const struct kernel_param __param_##var                                \
      __attribute__((section("__param"), used, aligned(8))) = {                 \
          __param_str_##var, &__this_module, &param_ops_##type, (perm_bits), -1, \
          0, {0, 0, 0, 0}, (void*)&(var)}

// ---- init and exit ----------------------------------------------------------
// The fixed names are aliases of the module's own functions; the address of
// each is also kept in .init.data / .exit.data.
#define module_init(fn)                                                         \
  extern "C" int init_module(void) __attribute__((alias(#fn), copy(fn)));       \
  static void* __addressable_init_module                                  \
      __attribute__((section(".init.data"), used)) = (void*)&init_module
#define module_exit(fn)                                                         \
  extern "C" void cleanup_module(void) __attribute__((alias(#fn), copy(fn)));   \
  static void* __addressable_cleanup_module                               \
      __attribute__((section(".exit.data"), used)) = (void*)&cleanup_module

// ---- the module record and the release notes ---------------------------------
#define MODULE_NOTES_                                                           \
  asm(".pushsection .note.Vemra,\"a\",@note\n"                                  \
      ".balign 4\n"                                                             \
      ".long 6, 4, 0x101\n.asciz \"Vemra\"\n.balign 4\n.long 0\n"               \
      ".long 6, 7, 0x100\n.asciz \"Vemra\"\n.balign 4\n.asciz \"quendo\"\n"     \
      ".balign 4\n.popsection")

#define MODULE_RECORD_(modname, init_ref, exit_ref)                             \
  static_assert(sizeof(modname) <= MODULE_NAME_LEN, "module name too long");    \
  extern "C" {                                                                  \
  struct module __this_module                                                   \
      __attribute__((section(".gnu.linkonce.this_module"), used)) = {           \
          {}, modname, {}, init_ref, {}, exit_ref, {}};                         \
  }                                                                             \
  MODULE_NOTES_

// Module with init and exit (module_init and module_exit both used).
#define MODULE_RECORD(modname) MODULE_RECORD_(modname, init_module, cleanup_module)
// Module without exit function: it cannot be unloaded.
#define MODULE_RECORD_NO_EXIT(modname) MODULE_RECORD_(modname, init_module, nullptr)

// ---- exports to other modules (__ksymtab, __kcrctab, __ksymtab_strings) -------
// List exports sorted by name in byte order; the completing tool checks it.
#define MODULE_EXPORT_(sym, text)                                               \
  static const u32 __crc_##sym __attribute__((section("__kcrctab"), used,       \
                                              aligned(4))) = kapi_crc32(text);  \
  asm(".pushsection __ksymtab_strings,\"a\"\n"                                  \
      "__kstrtab_" #sym ": .asciz \"" #sym "\"\n"                               \
      "__kstrtabns_" #sym ": .asciz \"\"\n"                                     \
      ".popsection\n"                                                           \
      ".pushsection __ksymtab,\"a\"\n.balign 4\n"                               \
      "__ksymtab_" #sym ":\n"                                                   \
      ".long " #sym " - .\n"                                                    \
      ".long __kstrtab_" #sym " - .\n"                                          \
      ".long __kstrtabns_" #sym " - .\n"                                        \
      ".popsection")
// Declares and exports a function; the checksum is over this declaration.
#define EXPORT_FUNC(ret, sym, args)                                             \
  extern "C" ret sym args;                                                      \
  MODULE_EXPORT_(sym, #ret " " #sym #args)
#define EXPORT_DATA(type, sym, suffix)                                          \
  extern "C" type sym suffix;                                                   \
  MODULE_EXPORT_(sym, #type " " #sym #suffix)
