// A simulated UEFI firmware for host tests of the firmware stub: a system
// table whose boot and runtime services and protocols are ms_abi functions,
// page memory in an mmap arena (inaccessible once freed), a memory map built
// from a table with a chosen descriptor size and a key that changes on every
// allocation, a call log, failure injection for the Nth call of any service,
// and services that trap once ExitBootServices has succeeded.
#pragma once

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "boot/abi/uefi.h"

namespace simfw {

enum class service : int {
  AllocatePages,
  FreePages,
  GetMemoryMap,
  AllocatePool,
  FreePool,
  HandleProtocol,
  LocateProtocol,
  InstallConfigurationTable,
  Exit,
  ExitBootServices,
  OutputString,
  GetRNG,
  SetMemoryAttributes,
  ClearMemoryAttributes,
  GetMemorySpaceDescriptor,
  SetMemorySpaceAttributes,
  GetVariable,
  SetVariable,
  AllowUnacceptedMemory,
  Other,
  count,
};
const char* service_name(service s);

// Thrown by Exit: the stub gave control back with this status.
struct firmware_exit {
  uefi::efi_status status;
};
// Thrown by any service called after ExitBootServices has succeeded.
struct firmware_trap {
  service called;
};

struct call_record {
  service called;
  uefi::efi_status result;
  uint64_t args[3];
};

struct map_range {
  uint32_t type;
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
};

// A range of the DXE memory-space map.
struct gcd_range {
  uint64_t base;
  uint64_t length;
  uint32_t type;
  uint64_t attributes;
};

struct allocation {
  uint64_t address;  // first page
  uint64_t pages;
  uint32_t memory_type;
  bool pool;
  uint64_t pool_block;  // pool: the address handed out
  uint64_t pool_size;
};

struct options {
  // Physical layout of the arena; everything the simulated firmware hands
  // out lies inside it.
  uint64_t arena_base = 0x40000000;
  uint64_t arena_size = 0x4000000;  // 64 MiB
  uint64_t descriptor_size = 48;
  // Ranges of the map besides the arena (which starts as one conventional
  // range); they are bookkeeping only and have no memory behind them: only
  // AllocateAddress hands them out, every other allocation and all pool
  // memory comes from the arena.
  std::vector<map_range> extra_ranges;
  bool arena_conventional = true;
  uint64_t arena_attribute = 0xf;
};

class firmware {
 public:
  explicit firmware(const options& opts = options{});
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  static firmware& current();

  uefi::efi_system_table* system_table() { return &system_table_; }
  uefi::efi_handle image_handle() { return reinterpret_cast<uefi::efi_handle>(&image_handle_tag_); }

  // Knobs the tests set before running the stub.
  void fail_call(service s, unsigned nth, uefi::efi_status status);
  void set_load_options(const void* data, uint32_t size);  // copied into pool memory
  void set_vendor(const std::u16string& vendor, uint32_t revision);
  void set_signature(uint64_t signature) { system_table_.Hdr.Signature = signature; }
  bool loaded_image_present = true;
  bool rng_present = false;
  uint64_t rng_value = 0;  // GetRNG fills its buffer with this value's bytes, repeated
  bool memory_attribute_present = false;
  bool memory_acceptance_present = false;
  uefi::efi_status memory_acceptance_status = uefi::EFI_SUCCESS;
  // The map changes (a page of boot-services data is taken) right before
  // this many ExitBootServices calls, so their key is stale; each change
  // adds grow_descriptors descriptors.
  unsigned stale_exits = 0;
  unsigned grow_descriptors = 1;
  // Runs before every service call with the call's number for its service.
  void (*before_call)(firmware& fw, service s, unsigned nth) = nullptr;
  // Something in the firmware takes memory: count single pages, alternately
  // boot-services data and runtime data, so the map grows by count ranges.
  void grow(unsigned count);
  void add_dxe_services(uint64_t signature, std::vector<gcd_range> ranges);
  void add_config_table(const uefi::efi_guid& guid, void* table);

  // What the tests look at afterwards.
  std::vector<call_record> log;
  std::u16string console;
  std::vector<std::u16string> console_writes;
  std::string console_utf8() const;  // console text, units above 0x7f as '?'
  bool exited_boot_services = false;
  bool bad_free = false;  // a FreePages/FreePool that matched no allocation
  std::vector<gcd_range> gcd;
  std::vector<std::vector<uint64_t>> attribute_calls;  // {set(1)/clear(0), base, length, attrs}

  const std::map<uint64_t, allocation>& allocations() const { return allocations_; }
  std::vector<map_range> memory_map() const { return map_; }
  uint64_t map_key() const { return map_key_; }
  // Replaces the memory map (the arena stays as it is).
  void set_memory_map(std::vector<map_range> ranges);
  unsigned calls(service s) const;
  std::vector<service> call_sequence() const;
  bool in_arena(uint64_t address, uint64_t size) const;

  // Service bodies (called by the ms_abi entry points).
  uefi::efi_status allocate_pages(uint32_t kind, uint32_t type, uint64_t pages, uint64_t* address,
                                  bool record = true);
  uefi::efi_status free_pages(uint64_t address, uint64_t pages);
  uefi::efi_status get_memory_map(uint64_t* size, uefi::firmware_memory_descriptor* map,
                                  uint64_t* key, uint64_t* descriptor_size, uint32_t* version);
  uefi::efi_status allocate_pool(uint32_t type, uint64_t size, void** buffer);
  uefi::efi_status free_pool(void* buffer);
  uefi::efi_status install_configuration_table(const uefi::efi_guid* guid, void* table);
  uefi::efi_status exit_boot_services(uint64_t key);

  // Entry bookkeeping: counts the call, traps after the exit, injects.
  bool enter(service s, uefi::efi_status* injected);
  uefi::efi_status leave(service s, uefi::efi_status result, uint64_t a = 0, uint64_t b = 0,
                         uint64_t c = 0);

  uefi::efi_loaded_image_protocol loaded_image{};
  uefi::efi_dxe_services_table dxe{};
  uefi::efi_memory_attribute_protocol memory_attribute{};
  uefi::efi_rng_protocol rng{};
  uefi::memory_acceptance_protocol acceptance{};

 private:
  void carve(uint64_t start, uint64_t pages, uint32_t type);
  void merge();
  void backing(uint64_t address, uint64_t pages, int protection, bool fill);

  options opts_;
  uint8_t* arena_ = nullptr;
  std::vector<map_range> map_;
  uint64_t map_key_ = 1;
  std::map<uint64_t, allocation> allocations_;  // by first page
  std::map<uint64_t, uint64_t> pool_blocks_;    // block -> first page
  unsigned counts_[static_cast<int>(service::count)] = {};
  std::vector<std::pair<unsigned, uefi::efi_status>> failures_[static_cast<int>(service::count)];
  std::vector<uefi::efi_configuration_table> config_;
  std::u16string vendor_;
  uint8_t image_handle_tag_ = 0;
  uefi::efi_system_table system_table_{};
  uefi::efi_boot_services boot_services_{};
  uefi::efi_runtime_services runtime_services_{};
  uefi::efi_simple_text_output_protocol con_out_{};
};

}  // namespace simfw
