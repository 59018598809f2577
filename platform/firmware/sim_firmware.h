// A simulated UEFI firmware for host tests of the firmware stub: a system
// table whose boot and runtime services and protocols are ms_abi functions,
// page memory in an mmap arena (inaccessible once freed), a memory map built
// from a table with a chosen descriptor size and a key that changes on every
// allocation, a call log, failure injection for the Nth call of any service,
// and services that trap once ExitBootServices has succeeded.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/abi/uefi.h"
#include "platform/firmware/sim_ia32.h"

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
  LocateHandle,
  DisconnectController,
  LocateDevicePath,
  LoadFile,
  OpenVolume,
  FileOpen,
  FileClose,
  FileRead,
  FileGetInfo,
  ConvertTextToDevicePath,
  HashLogExtendEvent,
  MapPcrToMrIndex,
  QueryMode,
  SetMode,
  GetMode,
  CreateEvent,
  SetTimer,
  WaitForEvent,
  CloseEvent,
  ReadKeyStroke,
  Stall,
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

// A protocol on a handle that a test adds; HandleProtocol and LocateHandle
// (ByProtocol, in the order added) find it.
struct handle_protocol_entry {
  uefi::efi_handle handle;
  uefi::efi_guid guid;
  void* interface;
};

// A firmware variable.
struct variable {
  uint32_t attributes;
  std::vector<uint8_t> data;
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
  // Serve the IA32 layout: the stub reaches this firmware through the call
  // thunk's host double.
  bool ia32 = default_ia32;
};

class firmware {
 public:
  explicit firmware(const options& opts = options{});
  ~firmware();
  firmware(const firmware&) = delete;
  firmware& operator=(const firmware&) = delete;

  static firmware& current();

  // The model's own 64-bit records, which tests change.
  uefi::efi_system_table* system_table() { return &system_table_; }
  uefi::efi_handle image_handle() { return image_handle64(); }
  uefi::efi_system_table* system_table64() { return &system_table_; }
  uefi::efi_handle image_handle64() { return reinterpret_cast<uefi::efi_handle>(&image_handle_tag_); }
  // As the stub is given them: on IA32, the 32-bit table and handle.
  uefi::efi_system_table* stub_system_table() {
    if (!ia32_) return &system_table_;
    return reinterpret_cast<uefi::efi_system_table*>(uintptr_t{ia32_->system_table()});
  }
  uefi::efi_handle stub_image_handle() { return stub_handle(image_handle64()); }
  uefi::efi_handle stub_handle(uefi::efi_handle h) {
    return ia32_ ? reinterpret_cast<uefi::efi_handle>(uintptr_t{ia32_->handle32(h)}) : h;
  }
  // A protocol record of the model as the stub holds it (its IA32 mirror).
  template <typename T>
  T* stub_record(T* record, const uefi::efi_guid& guid) {
    if (!ia32_) return record;
    ia32_->sync();
    return reinterpret_cast<T*>(uintptr_t{ia32_->mirror(record, ia32_->type_of(guid))});
  }
  // After a test changed the model's records directly: the IA32 view follows.
  void changed() {
    if (ia32_) ia32_->sync();
  }
  // The IA32 view, or null on 64-bit firmware; its faults are test failures.
  ia32_view* ia32() { return ia32_.get(); }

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
  void add_handle_protocol(uefi::efi_handle handle, const uefi::efi_guid& guid, void* interface);
  // LocateProtocol finds it (after the built-in protocols above).
  void add_protocol(const uefi::efi_guid& guid, void* interface);
  std::vector<handle_protocol_entry> handle_protocols;
  std::vector<std::pair<uefi::efi_guid, void*>> located_protocols;
  // Variables of the runtime services; SetVariable with size 0 deletes.
  void put_variable(const std::u16string& name, const uefi::efi_guid& vendor, uint32_t attributes,
                    std::vector<uint8_t> data);
  const variable* find_variable(const std::u16string& name, const uefi::efi_guid& vendor) const;
  bool rng_raw_supported = true;  // else GetRNG refuses the Raw algorithm
  // Misbehaving firmware. GetVariable reads this many bytes fewer than its
  // size query announced; LocateHandle, given a buffer, reports this many
  // handles fewer than its size query did (they went away in between), or
  // answers success with a size this many handles larger than it wrote.
  uint64_t variable_read_shortfall = 0;
  unsigned handles_gone = 0;
  unsigned handles_overstated = 0;
  // GetMemoryMap's size is no multiple of the stride: the size query asks
  // for half a descriptor more, and a filled map takes the whole buffer,
  // padded with empty descriptors and half of one at the end.
  bool map_ragged = false;
  // Key strokes waiting on ConIn; WaitForEvent reports the timer when none.
  std::vector<uefi::efi_input_key> keys;
  uint64_t timer_trigger = 0;  // trigger time of the last SetTimer
  int open_events = 0;         // created and not yet closed
  std::vector<uefi::efi_event> live_events;  // the same events

  // What the tests look at afterwards.
  std::vector<call_record> log;
  std::u16string console;
  std::vector<std::u16string> console_writes;
  std::string console_utf8() const;  // console text, units above 0x7f as '?'
  bool exited_boot_services = false;
  bool bad_free = false;  // a FreePages/FreePool that matched no allocation
  std::vector<gcd_range> gcd;
  std::vector<uefi::efi_handle> disconnected;  // DisconnectController, in call order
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
  uefi::efi_simple_text_input_protocol con_in{};

  // --- Media: the initial RAM disk's sources and measurement (sim_media.cc).
  // A volume is a handle with Simple File System on it; device-path text
  // that starts with its device_text names it, the rest is a file path on it.
  struct volume {
    uefi::efi_simple_file_system_protocol fs{};
    std::u16string device_text;
    std::map<std::u16string, std::vector<uint8_t>> files;  // "dir\\name", no leading "\\"
    // The first node behind the device in a converted path; its body (the
    // path text and its NUL) and its Length field may be replaced.
    uint8_t remaining_type = 4, remaining_subtype = 4;
    std::optional<std::vector<uint8_t>> remaining_body;
    std::optional<uint16_t> remaining_length;
  };
  volume* add_volume(const std::u16string& device_text);  // also the handle
  void offer_load_file2(std::vector<uint8_t> data);  // the initrd on the vendor media path
  void offer_device_path_text();
  void offer_tcg2();
  void offer_cc_measurement();
  std::vector<std::unique_ptr<volume>> volumes;
  std::vector<uint8_t> load_file2_data;
  // LoadFile, given a buffer, answers success with a size this many bytes
  // larger than the data it wrote (all of which fit).
  uint64_t load_file2_overstated = 0;
  bool read_returns_nothing = false;  // Read succeeds with a count of 0
  uint64_t file_info_size = 0;        // GetInfo's size on success; 0: the record's
  struct measurement {
    bool cc;
    uint64_t flags;
    std::vector<uint8_t> data;   // the bytes that were hashed
    std::vector<uint8_t> event;  // Size bytes of the event
  };
  std::vector<measurement> measurements;
  std::vector<std::u16string> opened_files;  // names given to Open
  std::vector<uint64_t> read_requests;       // counts asked of Read
  int open_files = 0;                        // volumes and files not closed
  uefi::efi_load_file2_protocol load_file2{};
  uefi::efi_device_path_from_text_protocol device_path_text{};
  uefi::efi_tcg2_protocol tcg2{};
  uefi::efi_cc_measurement_protocol cc{};
  uint8_t load_file2_handle_tag = 0;
  void install_media_services(uefi::efi_boot_services& bs);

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
  std::map<std::pair<std::u16string, std::string>, variable> variables_;
  uint8_t key_event_tag_ = 0;
  std::u16string vendor_;
  uint8_t image_handle_tag_ = 0;
  uefi::efi_system_table system_table_{};
  uefi::efi_boot_services boot_services_{};
  uefi::efi_runtime_services runtime_services_{};
  uefi::efi_simple_text_output_protocol con_out_{};
  std::unique_ptr<ia32_view> ia32_;
};

}  // namespace simfw
