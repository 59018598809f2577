// The simulated firmware as 32-bit firmware sees it: IA32 mirrors of its
// 64-bit records (system table, service tables, protocols) in memory below
// 4 GiB, with every method a 32-bit "function address" that the host double
// of the call thunk hands here. Each call is checked the way the real thunk
// would mistreat it (an argument value above 32 bits, a function address of
// 0 or one no record holds), its eight words are decoded by the method's
// argument kinds, the 64-bit service of the same model runs, and whatever
// it wrote is narrowed back into the 32-bit places the stub gave. The
// mirrors are written and read as raw words at the offsets real 32-bit
// firmware uses, never through the stub's own IA32 structs.
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "boot/abi/uefi.h"

namespace simfw {

class firmware;

// How one member of a 64-bit record appears in its IA32 mirror.
struct member {
  enum kind_t { method, u32, u64, native, handle, record, copy } kind;
  uint32_t offset64;
  uint32_t offset32;
  const char* shape = nullptr;        // method: one letter per argument word group
  const char* name = nullptr;         // method: for fault messages
  const struct record_type* type = nullptr;  // record: the pointed-to record's type
  // copy: the bytes the pointer of the 64-bit record points at.
  std::function<uint64_t(const void* record64)> bytes;
};

struct record_type {
  const char* name;
  uint32_t size32;
  std::vector<member> members;
};

class ia32_view {
 public:
  explicit ia32_view(firmware& fw);
  ~ia32_view();
  ia32_view(const ia32_view&) = delete;
  ia32_view& operator=(const ia32_view&) = delete;

  // The IA32 system table and the image handle as 32-bit firmware gives them.
  uint32_t system_table();
  uint32_t image_handle();

  uint32_t handle32(uefi::efi_handle handle);
  uefi::efi_handle handle64(uint32_t handle) const;
  // The mirror of a 64-bit record (made on first use), and back.
  uint32_t mirror(const void* record64, const record_type* type);
  const void* original(uint32_t mirror32) const;
  // The record type a protocol GUID names, or null.
  const record_type* type_of(const uefi::efi_guid& guid) const;

  // The host double's entry: one 32-bit call.
  uint32_t call(uint32_t function, const uint64_t (&args)[8]);
  // Refreshes every mirror from its 64-bit record.
  void sync();

  std::vector<std::string> faults;

 private:
  struct mirror_entry {
    const void* record64;
    const record_type* type;
    uint8_t* record32;
    std::vector<std::pair<uint32_t, uint8_t*>> copies;  // copy member offset -> buffer
    std::vector<uint64_t> copy_sizes;
    bool closed = false;  // its record is gone (a closed file)
  };
  struct method_entry {
    const void* record64;
    const member* m;
  };
  uint8_t* low_alloc(uint64_t bytes);
  uint32_t low(const void* p, const char* what);
  void sync_one(mirror_entry& e);
  void sync_system_table();
  uint64_t call64(const method_entry& me, const uint64_t (&args)[8]);

  firmware& fw_;
  uint8_t* region_ = nullptr;
  uint64_t used_ = 0;
  std::deque<mirror_entry> mirrors_;  // stays put while mirrors make mirrors
  std::map<const void*, size_t> by_record_;
  std::map<uint32_t, size_t> by_mirror_;
  std::vector<method_entry> methods_;
  std::map<uefi::efi_handle, uint32_t> handles_;
  std::map<uint32_t, uefi::efi_handle> handle_back_;
  uint8_t* st32_ = nullptr;      // the IA32 system table, written word by word
  uint8_t* config32_ = nullptr;  // its configuration table: 20-byte entries
  char16_t* vendor32_ = nullptr;
  bool synced_ = false;
};

// Width of the firmware the tests of this binary simulate by default.
extern bool default_ia32;

}  // namespace simfw
