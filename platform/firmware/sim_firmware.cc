/*
 * Runs UEFI boot code in a host process through service tables whose entries lead into a simulated
 * firmware. The constructor reserves an arena at a fixed address, fills the tables and makes the
 * object the active one, through which the plain entry functions find it. An entry point first
 * passes enter, which counts the call and may inject a failure, then does its work, and passes
 * leave, which logs the result. Page and pool calls keep the memory map, the allocation records
 * and the host's page protection in step. Changing the map also changes its key, which
 * exit_boot_services compares with the caller's.
 */
#include "platform/firmware/sim_firmware.h"

#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace uefi;

namespace simfw {

namespace {

// The service tables hold bare function pointers with no room for a context, so the entry points
// reach their firmware through this. The latest firmware constructed takes it over.
firmware* active = nullptr;
constexpr uint64_t page = 4096;

bool same_guid(const efi_guid* a, const efi_guid& b) { return memcmp(a, &b, sizeof b) == 0; }

// --- ms_abi entry points ------------------------------------------------------
#define ENTER(s)                                      \
  firmware& fw = firmware::current();                 \
  efi_status injected;                                \
  if (!fw.enter(s, &injected)) return fw.leave(s, injected)

// With an injected failure ENTER returns before any work is done, so the out parameters keep their
// old contents. Here *memory is read for the log after a refusal too, so the pointer must be
// readable in either case.
efiapi efi_status allocate_pages(uint32_t kind, uint32_t type, uint64_t pages, uint64_t* memory) {
  ENTER(service::AllocatePages);
  efi_status s = fw.allocate_pages(kind, type, pages, memory);
  return fw.leave(service::AllocatePages, s, kind, pages, *memory);
}
efiapi efi_status free_pages(uint64_t memory, uint64_t pages) {
  ENTER(service::FreePages);
  return fw.leave(service::FreePages, fw.free_pages(memory, pages), memory, pages);
}
efiapi efi_status get_memory_map(uint64_t* size, firmware_memory_descriptor* map, uint64_t* key,
                                 uint64_t* descriptor_size, uint32_t* version) {
  ENTER(service::GetMemoryMap);
  efi_status s = fw.get_memory_map(size, map, key, descriptor_size, version);
  return fw.leave(service::GetMemoryMap, s, *size);
}
efiapi efi_status allocate_pool(uint32_t type, uint64_t size, void** buffer) {
  ENTER(service::AllocatePool);
  efi_status s = fw.allocate_pool(type, size, buffer);
  // The buffer pointer is read only on success, because a failed allocation leaves *buffer unset.
  return fw.leave(service::AllocatePool, s, type, size,
                  s == EFI_SUCCESS ? reinterpret_cast<uint64_t>(*buffer) : 0);
}
efiapi efi_status free_pool(void* buffer) {
  ENTER(service::FreePool);
  return fw.leave(service::FreePool, fw.free_pool(buffer), reinterpret_cast<uint64_t>(buffer));
}
efiapi efi_status handle_protocol(efi_handle handle, const efi_guid* guid, void** interface) {
  ENTER(service::HandleProtocol);
  // The loaded image is answered before the table is searched, so an entry for the same handle and
  // GUID in handle_protocols has no effect while loaded_image_present is set.
  if (handle == fw.image_handle64() && fw.loaded_image_present &&
      same_guid(guid, loaded_image_protocol_guid)) {
    *interface = &fw.loaded_image;
    return fw.leave(service::HandleProtocol, EFI_SUCCESS);
  }
  for (const handle_protocol_entry& e : fw.handle_protocols) {
    if (e.handle == handle && same_guid(guid, e.guid)) {
      *interface = e.interface;
      return fw.leave(service::HandleProtocol, EFI_SUCCESS, reinterpret_cast<uint64_t>(handle));
    }
  }
  return fw.leave(service::HandleProtocol, EFI_UNSUPPORTED, reinterpret_cast<uint64_t>(handle));
}
efiapi efi_status locate_protocol(const efi_guid* guid, void*, void** interface) {
  ENTER(service::LocateProtocol);
  void* found = nullptr;
  if (fw.rng_present && same_guid(guid, rng_protocol_guid)) found = &fw.rng;
  if (fw.memory_attribute_present && same_guid(guid, memory_attribute_protocol_guid))
    found = &fw.memory_attribute;
  if (fw.memory_acceptance_present && same_guid(guid, memory_acceptance_protocol_guid))
    found = &fw.acceptance;
  // The test for nullptr gives the built-in protocols precedence over the added ones, and the
  // first added entry precedence over later ones with the same GUID.
  for (const auto& [g, i] : fw.located_protocols)
    if (found == nullptr && same_guid(guid, g)) found = i;
  if (found == nullptr) return fw.leave(service::LocateProtocol, EFI_NOT_FOUND);
  *interface = found;
  return fw.leave(service::LocateProtocol, EFI_SUCCESS);
}
efiapi efi_status install_configuration_table(const efi_guid* guid, void* table) {
  ENTER(service::InstallConfigurationTable);
  return fw.leave(service::InstallConfigurationTable, fw.install_configuration_table(guid, table),
                  reinterpret_cast<uint64_t>(table));
}
// Exit must not return to the code that called it, so the call is logged by hand and an exception
// unwinds to whoever started that code. The log shows success as the result and the exit status as
// the first argument.
efiapi efi_status exit_service(efi_handle, efi_status status, uint64_t, char16*) {
  ENTER(service::Exit);
  fw.leave(service::Exit, EFI_SUCCESS, status);
  throw firmware_exit{status};
}
efiapi efi_status exit_boot_services(efi_handle handle, uint64_t key) {
  ENTER(service::ExitBootServices);
  // A wrong handle is refused before the key is looked at, so such a call does not use up one of
  // the stale_exits.
  if (handle != fw.image_handle64()) return fw.leave(service::ExitBootServices, EFI_INVALID_PARAMETER);
  return fw.leave(service::ExitBootServices, fw.exit_boot_services(key), key);
}
// The text is kept twice: appended to console as one stream, and as a separate entry in
// console_writes, so the boundaries between calls are not lost.
efiapi efi_status output_string(efi_simple_text_output_protocol*, const char16* text) {
  ENTER(service::OutputString);
  std::u16string s;
  for (const char16* p = text; *p; ++p) s.push_back(static_cast<char16_t>(*p));
  fw.console += s;
  fw.console_writes.push_back(s);
  return fw.leave(service::OutputString, EFI_SUCCESS);
}
efiapi efi_status get_rng(efi_rng_protocol*, const efi_guid* algorithm, uint64_t length,
                          uint8_t* value) {
  ENTER(service::GetRNG);
  bool raw = algorithm != nullptr && same_guid(algorithm, rng_algorithm_raw_guid);
  if (raw && !fw.rng_raw_supported) return fw.leave(service::GetRNG, EFI_UNSUPPORTED, length, 1);
  // The output repeats the eight bytes of rng_value, lowest byte first, so it is predictable:
  // 0x0807060504030201 gives 01 02 03 up to 08 and then 01 again.
  for (uint64_t i = 0; i < length; ++i) value[i] = static_cast<uint8_t>(fw.rng_value >> (8 * (i % 8)));
  return fw.leave(service::GetRNG, EFI_SUCCESS, length);
}
// Attribute changes are recorded, with 1 for set and 0 for clear, but not applied: the host
// protection of the arena pages stays as it was.
efiapi efi_status set_memory_attributes(efi_memory_attribute_protocol*, uint64_t base,
                                        uint64_t length, uint64_t attributes) {
  ENTER(service::SetMemoryAttributes);
  fw.attribute_calls.push_back({1, base, length, attributes});
  return fw.leave(service::SetMemoryAttributes, EFI_SUCCESS, base, length, attributes);
}
efiapi efi_status clear_memory_attributes(efi_memory_attribute_protocol*, uint64_t base,
                                          uint64_t length, uint64_t attributes) {
  ENTER(service::ClearMemoryAttributes);
  fw.attribute_calls.push_back({0, base, length, attributes});
  return fw.leave(service::ClearMemoryAttributes, EFI_SUCCESS, base, length, attributes);
}
efiapi efi_status get_memory_space_descriptor(uint64_t address,
                                              gcd_memory_space_descriptor* descriptor) {
  ENTER(service::GetMemorySpaceDescriptor);
  for (const gcd_range& r : fw.gcd) {
    // Subtracting the base instead of adding the length keeps a range that ends at the top of the
    // address space from wrapping. A range at 0x1000 of length 0x1000 holds 0x1fff but not 0x2000.
    if (address >= r.base && address - r.base < r.length) {
      *descriptor = {};
      descriptor->BaseAddress = r.base;
      descriptor->Length = r.length;
      descriptor->Attributes = r.attributes;
      descriptor->GcdMemoryType = r.type;
      return fw.leave(service::GetMemorySpaceDescriptor, EFI_SUCCESS, address);
    }
  }
  return fw.leave(service::GetMemorySpaceDescriptor, EFI_NOT_FOUND, address);
}
// The request is only logged. The ranges in gcd keep their attributes, so a later descriptor query
// still shows the old ones.
efiapi efi_status set_memory_space_attributes(uint64_t base, uint64_t length, uint64_t attributes) {
  ENTER(service::SetMemorySpaceAttributes);
  return fw.leave(service::SetMemorySpaceAttributes, EFI_SUCCESS, base, length, attributes);
}
std::u16string wide_text(const char16* name) {
  std::u16string s;
  for (const char16* p = name; *p; ++p) s.push_back(static_cast<char16_t>(*p));
  return s;
}
efiapi efi_status get_variable(const char16* name, const efi_guid* vendor, uint32_t* attributes,
                               uint64_t* size, void* data) {
  ENTER(service::GetVariable);
  const variable* v = fw.find_variable(wide_text(name), *vendor);
  if (v == nullptr) return fw.leave(service::GetVariable, EFI_NOT_FOUND);
  // A null buffer counts as a size query even when *size is large enough. The attributes are not
  // written on this path.
  if (*size < v->data.size() || data == nullptr) {
    *size = v->data.size();
    return fw.leave(service::GetVariable, EFI_BUFFER_TOO_SMALL, *size);
  }
  if (attributes) *attributes = v->attributes;
  // The shortfall makes a read deliver less than the size query promised: ten bytes with a
  // shortfall of three come back as seven. It is capped at the data size so that the subtraction
  // below cannot wrap.
  uint64_t shortfall = std::min<uint64_t>(fw.variable_read_shortfall, v->data.size());
  *size = v->data.size() - shortfall;
  memcpy(data, v->data.data(), *size);
  return fw.leave(service::GetVariable, EFI_SUCCESS, *size);
}
efiapi efi_status set_variable(const char16* name, const efi_guid* vendor, uint32_t attributes,
                               uint64_t size, const void* data) {
  ENTER(service::SetVariable);
  std::u16string n = wide_text(name);
  // Size zero means delete, and deleting a variable that does not exist is an error. The
  // attributes play no part in it, and put_variable takes the empty data as the order to erase.
  if (size == 0) {
    if (fw.find_variable(n, *vendor) == nullptr) return fw.leave(service::SetVariable, EFI_NOT_FOUND);
    fw.put_variable(n, *vendor, 0, {});
    return fw.leave(service::SetVariable, EFI_SUCCESS, 0);
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  fw.put_variable(n, *vendor, attributes, std::vector<uint8_t>(bytes, bytes + size));
  return fw.leave(service::SetVariable, EFI_SUCCESS, size);
}
efiapi efi_status create_event(uint32_t type, uint64_t, void*, void*, efi_event* event) {
  ENTER(service::CreateEvent);
  *event = reinterpret_cast<efi_event>(static_cast<uintptr_t>(0x7e000 + ++fw.open_events));
  fw.live_events.push_back(*event);
  return fw.leave(service::CreateEvent, EFI_SUCCESS, type);
}
// No time passes in the simulation. The trigger is kept so that it can be inspected, and
// wait_for_event does not consult it.
efiapi efi_status set_timer(efi_event, uint32_t type, uint64_t trigger) {
  ENTER(service::SetTimer);
  fw.timer_trigger = trigger;
  return fw.leave(service::SetTimer, EFI_SUCCESS, type, trigger);
}
// Returns at once instead of blocking. The answer depends on the key queue alone: index 0 when a
// key is waiting and the key event is first in the array, otherwise index 1.
efiapi efi_status wait_for_event(uint64_t count, efi_event* events, uint64_t* index) {
  ENTER(service::WaitForEvent);
  // Every event must be one this firmware has: the key event or a live one.
  for (uint64_t i = 0; i < count; ++i) {
    bool known = events[i] == fw.con_in.WaitForKey;
    for (efi_event e : fw.live_events) known = known || events[i] == e;
    if (!known) return fw.leave(service::WaitForEvent, EFI_INVALID_PARAMETER, count);
  }
  // The key event comes first; without a key the other event fires.
  *index = !fw.keys.empty() && events[0] == fw.con_in.WaitForKey ? 0 : 1;
  return fw.leave(service::WaitForEvent, EFI_SUCCESS, count, *index);
}
efiapi efi_status close_event(efi_event event) {
  ENTER(service::CloseEvent);
  --fw.open_events;
  for (size_t i = 0; i < fw.live_events.size(); ++i)
    if (fw.live_events[i] == event) {
      fw.live_events.erase(fw.live_events.begin() + static_cast<long>(i));
      break;
    }
  return fw.leave(service::CloseEvent, EFI_SUCCESS);
}
// Keys are handed out in queue order, and each read consumes one. Once the queue is empty the
// answer is EFI_NOT_READY, and wait_for_event stops reporting the key event.
efiapi efi_status read_key_stroke(efi_simple_text_input_protocol*, efi_input_key* key) {
  ENTER(service::ReadKeyStroke);
  if (fw.keys.empty()) return fw.leave(service::ReadKeyStroke, EFI_NOT_READY);
  *key = fw.keys.front();
  fw.keys.erase(fw.keys.begin());
  return fw.leave(service::ReadKeyStroke, EFI_SUCCESS);
}
// Does not sleep; the requested delay shows up only in the log.
efiapi efi_status stall(uint64_t microseconds) {
  ENTER(service::Stall);
  return fw.leave(service::Stall, EFI_SUCCESS, microseconds);
}
efiapi efi_status allow_unaccepted_memory(memory_acceptance_protocol*) {
  ENTER(service::AllowUnacceptedMemory);
  return fw.leave(service::AllowUnacceptedMemory, fw.memory_acceptance_status);
}
efiapi efi_status locate_handle(uint32_t search_type, const efi_guid* guid, void*, uint64_t* size,
                                efi_handle* buffer) {
  ENTER(service::LocateHandle);
  if (search_type != ByProtocol || guid == nullptr || size == nullptr)
    return fw.leave(service::LocateHandle, EFI_INVALID_PARAMETER);
  std::vector<efi_handle> found;
  for (const handle_protocol_entry& e : fw.handle_protocols)
    if (same_guid(guid, e.guid)) found.push_back(e.handle);
  // This is decided before handles_gone is applied, so handles that vanish later yield a shorter
  // list, possibly an empty one, rather than EFI_NOT_FOUND.
  if (found.empty()) return fw.leave(service::LocateHandle, EFI_NOT_FOUND);
  // Handles disappear only from calls that bring a buffer. With three handles and handles_gone at
  // 1, the size query reports room for three and the fetch then delivers two.
  if (buffer != nullptr) found.resize(found.size() - std::min<size_t>(fw.handles_gone, found.size()));
  uint64_t needed = found.size() * sizeof(efi_handle);
  if (*size < needed || buffer == nullptr) {
    *size = needed;
    return fw.leave(service::LocateHandle, EFI_BUFFER_TOO_SMALL, needed);
  }
  // Only the handles found are copied. With handles_overstated set, the size reported afterwards
  // covers more entries than were written, so the tail of the caller's buffer keeps its old
  // contents.
  memcpy(buffer, found.data(), needed);
  *size = needed + fw.handles_overstated * sizeof(efi_handle);
  return fw.leave(service::LocateHandle, EFI_SUCCESS, *size);
}
efiapi efi_status disconnect_controller(efi_handle controller, efi_handle, efi_handle) {
  ENTER(service::DisconnectController);
  fw.disconnected.push_back(controller);
  return fw.leave(service::DisconnectController, EFI_SUCCESS,
                  reinterpret_cast<uint64_t>(controller));
}
#undef ENTER

}  // namespace

// The table is indexed by the enumerator's value, so its order must follow the enum. The assertion
// checks just the number of names; two swapped names would still compile.
const char* service_name(service s) {
  static const char* const names[] = {
      "AllocatePages",    "FreePages",
      "GetMemoryMap",     "AllocatePool",
      "FreePool",         "HandleProtocol",
      "LocateProtocol",   "InstallConfigurationTable",
      "Exit",             "ExitBootServices",
      "OutputString",     "GetRNG",
      "SetMemoryAttributes", "ClearMemoryAttributes",
      "GetMemorySpaceDescriptor", "SetMemorySpaceAttributes",
      "GetVariable",      "SetVariable",
      "AllowUnacceptedMemory", "LocateHandle",
      "DisconnectController", "LocateDevicePath",
      "LoadFile",         "OpenVolume",
      "FileOpen",         "FileClose",
      "FileRead",         "FileGetInfo",
      "ConvertTextToDevicePath", "HashLogExtendEvent",
      "MapPcrToMrIndex",  "QueryMode",
      "SetMode",          "GetMode",
      "CreateEvent",      "SetTimer",
      "WaitForEvent",     "CloseEvent",
      "ReadKeyStroke",    "Stall",
      "Other"};
  static_assert(sizeof names / sizeof names[0] == static_cast<int>(service::count));
  return names[static_cast<int>(s)];
}

firmware& firmware::current() {
  if (!active) {
    fprintf(stderr, "simulated firmware: no firmware is active\n");
    abort();
  }
  return *active;
}

firmware::firmware(const options& opts) : opts_(opts) {
  void* want = reinterpret_cast<void*>(opts.arena_base);
  // The arena sits at a fixed address so that a simulated physical address is also a valid host
  // pointer. It starts without any access rights, so touching memory that was not allocated
  // faults.
  void* p = mmap(want, opts.arena_size, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // Comparing with the wanted address covers an outright failure as well as a kernel that does not
  // know MAP_FIXED_NOREPLACE and treats the address as a mere hint.
  if (p != want) {
    fprintf(stderr, "simulated firmware: cannot map the arena at %#llx\n",
            static_cast<unsigned long long>(opts.arena_base));
    abort();
  }
  arena_ = static_cast<uint8_t*>(p);
  // Extra ranges appear in the memory map, but nothing is mapped for them here; only the arena has
  // host memory.
  std::vector<map_range> ranges = opts.extra_ranges;
  if (opts.arena_conventional)
    ranges.push_back({EfiConventionalMemory, opts.arena_base, opts.arena_size / page,
                      opts.arena_attribute});
  set_memory_map(ranges);

  boot_services_.Hdr.Signature = 0x56524553544f4f42ull;
  boot_services_.AllocatePages = simfw::allocate_pages;
  boot_services_.FreePages = simfw::free_pages;
  boot_services_.GetMemoryMap = simfw::get_memory_map;
  boot_services_.AllocatePool = simfw::allocate_pool;
  boot_services_.FreePool = simfw::free_pool;
  boot_services_.HandleProtocol = handle_protocol;
  boot_services_.LocateProtocol = locate_protocol;
  boot_services_.LocateHandle = locate_handle;
  boot_services_.DisconnectController = disconnect_controller;
  install_media_services(boot_services_);
  boot_services_.InstallConfigurationTable = simfw::install_configuration_table;
  boot_services_.Exit = exit_service;
  boot_services_.ExitBootServices = simfw::exit_boot_services;
  runtime_services_.GetVariable = get_variable;
  runtime_services_.SetVariable = set_variable;
  boot_services_.CreateEvent = create_event;
  boot_services_.SetTimer = set_timer;
  boot_services_.WaitForEvent = wait_for_event;
  boot_services_.CloseEvent = close_event;
  boot_services_.Stall = stall;
  con_in.ReadKeyStroke = read_key_stroke;
  // The address of a member serves as the key event's identity. wait_for_event compares against it
  // and never reads through it.
  con_in.WaitForKey = &key_event_tag_;
  system_table_.ConIn = &con_in;
  con_out_.OutputString = output_string;
  rng.GetRNG = get_rng;
  memory_attribute.SetMemoryAttributes = set_memory_attributes;
  memory_attribute.ClearMemoryAttributes = clear_memory_attributes;
  acceptance.AllowUnacceptedMemory = allow_unaccepted_memory;
  dxe.GetMemorySpaceDescriptor = get_memory_space_descriptor;
  dxe.SetMemorySpaceAttributes = set_memory_space_attributes;

  system_table_.Hdr.Signature = system_table_signature;
  system_table_.Hdr.Revision = (2u << 16) | 70;
  system_table_.ConOut = &con_out_;
  system_table_.BootServices = &boot_services_;
  system_table_.RuntimeServices = &runtime_services_;
  set_vendor(u"Simulated Firmware", (2u << 16) | 70);
  // The system table holds a raw pointer into this vector. The reserve keeps the entries in place
  // for the first 64, and the code that appends refreshes the pointer in case they move.
  config_.reserve(64);
  system_table_.ConfigurationTable = config_.data();
  loaded_image.Revision = 0x1000;
  loaded_image.SystemTable = &system_table_;
  active = this;
  // Built last, when the 64-bit tables are filled in and this firmware is already the active one.
  if (opts.ia32) ia32_ = std::make_unique<ia32_view>(*this);
}

firmware::~firmware() {
  ia32_.reset();
  munmap(arena_, opts_.arena_size);
  // A firmware constructed later may have taken over, and destroying the older one must not clear
  // that pointer.
  if (active == this) active = nullptr;
}

void firmware::set_vendor(const std::u16string& vendor, uint32_t revision) {
  vendor_ = vendor;
  // The system table points into vendor_, whose buffer may move on assignment, so the pointer has
  // to be set again after each change.
  system_table_.FirmwareVendor = reinterpret_cast<char16*>(vendor_.data());
  system_table_.Hdr.Revision = revision;
  if (ia32_) ia32_->sync();
}

// Calls are numbered from 1, counted per service since construction: nth = 2 with GetMemoryMap
// fails the second GetMemoryMap call, however many other services were called in between.
void firmware::fail_call(service s, unsigned nth, efi_status status) {
  failures_[static_cast<int>(s)].push_back({nth, status});
}

void firmware::set_load_options(const void* data, uint32_t size) {
  void* copy = nullptr;
  if (size != 0) {
    // The direct call bypasses enter and leave, so it is neither counted nor logged and cannot
    // meet an injected failure. The pages do show up in the memory map as loader data.
    if (allocate_pool(EfiLoaderData, size, &copy) != EFI_SUCCESS) abort();
    memcpy(copy, data, size);
    // Firmware-owned: not counted among the stub's allocations.
    allocations_.erase(pool_blocks_[reinterpret_cast<uint64_t>(copy)]);
    // This entry has to go second, because the erase above looks up the block's first page through
    // it. With both records gone, a free_pool call on the options sets bad_free.
    pool_blocks_.erase(reinterpret_cast<uint64_t>(copy));
  }
  loaded_image.LoadOptions = copy;
  loaded_image.LoadOptionsSize = size;
}

void firmware::add_dxe_services(uint64_t signature, std::vector<gcd_range> ranges) {
  dxe.Hdr.Signature = signature;
  gcd = std::move(ranges);
  add_config_table(dxe_services_table_guid, &dxe);
}

// Appends without looking for the GUID, so adding it twice leaves two entries;
// install_configuration_table replaces the existing one instead.
void firmware::add_config_table(const efi_guid& guid, void* table) {
  config_.push_back({guid, table});
  system_table_.ConfigurationTable = config_.data();
  system_table_.NumberOfTableEntries = config_.size();
  if (ia32_) ia32_->sync();
}

void firmware::add_handle_protocol(efi_handle handle, const efi_guid& guid, void* interface) {
  handle_protocols.push_back({handle, guid, interface});
}

void firmware::put_variable(const std::u16string& name, const efi_guid& vendor,
                            uint32_t attributes, std::vector<uint8_t> data) {
  // The raw GUID bytes are part of the key, so equal names under different vendors are separate
  // variables.
  auto key = std::make_pair(name, std::string(reinterpret_cast<const char*>(&vendor), sizeof vendor));
  if (data.empty())
    variables_.erase(key);
  else
    variables_[key] = {attributes, std::move(data)};
}

const variable* firmware::find_variable(const std::u16string& name, const efi_guid& vendor) const {
  auto it = variables_.find(
      std::make_pair(name, std::string(reinterpret_cast<const char*>(&vendor), sizeof vendor)));
  return it == variables_.end() ? nullptr : &it->second;
}

void firmware::add_protocol(const efi_guid& guid, void* interface) {
  located_protocols.push_back({guid, interface});
}

bool firmware::enter(service s, efi_status* injected) {
  // Once boot services have ended, any call that comes through here is logged and then thrown as a
  // trap, runtime services included. It is not added to the counts.
  if (exited_boot_services) {
    log.push_back({s, EFI_UNSUPPORTED, {}});
    throw firmware_trap{s};
  }
  unsigned n = ++counts_[static_cast<int>(s)];
  // The hook runs after counting and before the failure list is searched, so it sees the current
  // call's number and can still arrange a failure for that very call.
  if (before_call) before_call(*this, s, n);
  for (auto& f : failures_[static_cast<int>(s)]) {
    if (f.first == n) {
      *injected = f.second;
      return false;
    }
  }
  return true;
}

efi_status firmware::leave(service s, efi_status result, uint64_t a, uint64_t b, uint64_t c) {
  log.push_back({s, result, {a, b, c}});
  return result;
}

// Includes calls that were made to fail by injection, since enter counts before it looks for a
// failure.
unsigned firmware::calls(service s) const { return counts_[static_cast<int>(s)]; }

std::vector<service> firmware::call_sequence() const {
  std::vector<service> v;
  for (const call_record& r : log) v.push_back(r.called);
  return v;
}

std::string firmware::console_utf8() const {
  std::string s;
  // Works per UTF-16 unit, so a character outside the basic plane, stored as a surrogate pair,
  // becomes two question marks.
  for (char16_t c : console) s.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return s;
}

bool firmware::in_arena(uint64_t address, uint64_t size) const {
  // Ordered so that nothing wraps: the size is known to fit before it is subtracted. In an arena
  // of 0x10000 bytes, offset 0xf000 passes with size 0x1000, but with 0x2000 it fails because
  // 0xf000 exceeds 0xe000.
  return address >= opts_.arena_base && size <= opts_.arena_size &&
         address - opts_.arena_base <= opts_.arena_size - size;
}

void firmware::set_memory_map(std::vector<map_range> ranges) {
  map_ = std::move(ranges);
  // carve keeps the order it finds and merge joins only neighbours in the list, so both rely on
  // this sort. Touching ranges of equal type stay separate until the first carve.
  std::sort(map_.begin(), map_.end(),
            [](const map_range& a, const map_range& b) { return a.start < b.start; });
  ++map_key_;
}

// Sets the host protection to match the simulated state: allocated pages become accessible, while
// freed pages and pool guards fault on use. Ranges outside the arena are skipped. Filling needs a
// protection that allows writing.
void firmware::backing(uint64_t address, uint64_t pages, int protection, bool fill) {
  uint64_t size = pages * page;
  if (!in_arena(address, size)) return;
  if (mprotect(reinterpret_cast<void*>(address), size, protection) != 0) abort();
  // Fresh pages hold garbage, as firmware pages do.
  if (fill) memset(reinterpret_cast<void*>(address), 0xcc, size);
}

// Gives [start, start + pages) the type, splitting the range that holds it.
void firmware::carve(uint64_t start, uint64_t pages, uint32_t type) {
  // Example: with four conventional pages at 0x1000, carving one page at 0x2000 gives one
  // conventional page at 0x1000, the new type at 0x2000 and two conventional pages at 0x3000. Each
  // piece keeps the attribute of the range it came from.
  std::vector<map_range> out;
  uint64_t end = start + pages * page;
  for (const map_range& r : map_) {
    uint64_t r_end = r.start + r.pages * page;
    if (r_end <= start || r.start >= end) {
      out.push_back(r);
      continue;
    }
    if (r.start < start) out.push_back({r.type, r.start, (start - r.start) / page, r.attribute});
    // Clamping to both ends lets a request span several ranges; each overlapped part is retyped on
    // its own.
    out.push_back({type, std::max(r.start, start), (std::min(r_end, end) - std::max(r.start, start)) / page,
                   r.attribute});
    if (r_end > end) out.push_back({r.type, end, (r_end - end) / page, r.attribute});
  }
  map_ = out;
  merge();
}

// Joins touching neighbours of equal type and attribute. Allocation looks for room inside a single
// range, so without this, freed pages would stay split up and larger requests would fail.
void firmware::merge() {
  std::vector<map_range> out;
  for (const map_range& r : map_) {
    if (!out.empty() && out.back().type == r.type && out.back().attribute == r.attribute &&
        out.back().start + out.back().pages * page == r.start)
      out.back().pages += r.pages;
    else
      out.push_back(r);
  }
  map_ = out;
}

efi_status firmware::allocate_pages(uint32_t kind, uint32_t type, uint64_t pages,
                                    uint64_t* address, bool record) {
  // Conventional memory is how the map marks free pages, so it cannot be asked for as an
  // allocation type.
  if (pages == 0 || type == EfiConventionalMemory || type > 15) return EFI_INVALID_PARAMETER;
  uint64_t bytes = pages * page;
  uint64_t chosen = 0;
  bool found = false;
  if (kind == AllocateAddress) {
    // The whole request must lie inside one conventional range. Such a range may be outside the
    // arena; the map then changes, but no host memory is provided.
    uint64_t want = *address;
    if (want & (page - 1)) return EFI_NOT_FOUND;
    for (const map_range& r : map_)
      if (r.type == EfiConventionalMemory && want >= r.start &&
          want + bytes <= r.start + r.pages * page)
        found = true, chosen = want;
  } else if (kind == AllocateAnyPages || kind == AllocateMaxAddress) {
    // For AllocateMaxAddress, *address comes in as the highest byte the block may use, and the
    // block is placed as high as possible below it.
    uint64_t limit = kind == AllocateMaxAddress ? *address : ~0ull;
    for (const map_range& r : map_) {
      // Only the arena has memory behind it.
      if (r.type != EfiConventionalMemory || r.pages < pages || !in_arena(r.start, r.pages * page))
        continue;
      uint64_t top = r.start + r.pages * page - 1;
      if (top > limit) top = limit;
      // The first test drops ranges that start above the limit, and must come first because the
      // subtraction would wrap for them.
      if (top < r.start || top - r.start + 1 < bytes) continue;
      // Example: two pages from a range at 0x10000 with limit 0x18fff give 0x17000, ending exactly
      // at the limit. With limit 0x18800 the rounding down gives 0x16000.
      uint64_t candidate = ((top + 1 - bytes) & ~(page - 1));
      if (candidate < r.start) continue;
      if (!found || candidate > chosen) chosen = candidate, found = true;
    }
  } else {
    return EFI_INVALID_PARAMETER;
  }
  if (!found) return EFI_NOT_FOUND;
  carve(chosen, pages, type);
  ++map_key_;
  backing(chosen, pages, PROT_READ | PROT_WRITE, true);
  // Pool blocks and the firmware's own pages pass record as false. Pool writes its own entry, and
  // pages without one cannot be given back through free_pages.
  if (record) allocations_[chosen] = {chosen, pages, type, false, 0, 0};
  *address = chosen;
  return EFI_SUCCESS;
}

efi_status firmware::free_pages(uint64_t address, uint64_t pages) {
  auto it = allocations_.find(address);
  // A free must name the exact start and page count of an earlier page allocation. Part of a
  // block, a second free or a pool block sets bad_free and changes nothing else.
  if (it == allocations_.end() || it->second.pool || it->second.pages != pages) {
    bad_free = true;
    return EFI_NOT_FOUND;
  }
  allocations_.erase(it);
  carve(address, pages, EfiConventionalMemory);
  ++map_key_;
  backing(address, pages, PROT_NONE, false);
  return EFI_SUCCESS;
}

efi_status firmware::get_memory_map(uint64_t* size, firmware_memory_descriptor* map, uint64_t* key,
                                    uint64_t* descriptor_size, uint32_t* version) {
  uint64_t stride = opts_.descriptor_size;
  uint64_t whole = map_.size() * stride;
  // In ragged mode the size is no multiple of the stride: ten ranges at a stride of 48 need 480
  // bytes, and 504 are asked for.
  uint64_t needed = whole + (map_ragged ? stride / 2 : 0);
  *descriptor_size = stride;
  if (*size < needed || map == nullptr) {
    *size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  uint8_t* out = reinterpret_cast<uint8_t*>(map);
  for (const map_range& r : map_) {
    memset(out, 0xa5, stride);  // bytes beyond our descriptor must not matter
    firmware_memory_descriptor d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    memcpy(out, &d, sizeof d);
    out += stride;
  }
  // The rest of the caller's buffer after the last descriptor is cleared, and *size stays as the
  // caller passed it, so the reported length includes that tail.
  if (map_ragged) memset(out, 0, *size - whole);
  if (!map_ragged) *size = needed;
  *key = map_key_;
  *version = 1;
  return EFI_SUCCESS;
}

efi_status firmware::allocate_pool(uint32_t type, uint64_t size, void** buffer) {
  // Whole pages with an inaccessible page behind the block, so overruns
  // fault; blocks are eight-byte aligned as the firmware's are.
  uint64_t rounded = (size + 7) & ~uint64_t{7};
  // The extra page is the guard. For 100 bytes, rounded is 104 and pages is 2, and the block
  // starts 104 bytes before the guard. An overrun within the four bytes of rounding does not
  // fault.
  uint64_t pages = (rounded + page - 1) / page + 1;
  // An empty request would get the guard page alone. Two pages leave the block pointing at the
  // guard itself, so the pointer is unique and any access through it faults.
  if (rounded == 0) pages = 2;
  uint64_t address = 0;
  efi_status s = allocate_pages(AllocateAnyPages, type, pages, &address, false);
  // Every refusal by the page allocator, an invalid type included, is reported as lack of
  // resources.
  if (s != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  uint64_t guard = address + (pages - 1) * page;
  backing(guard, 1, PROT_NONE, false);
  uint64_t block = guard - rounded;
  allocations_[address] = {address, pages, type, true, block, size};
  // The caller knows only the block's address, which is not the start of its pages; free_pool
  // needs this to find the allocation.
  pool_blocks_[block] = address;
  *buffer = reinterpret_cast<void*>(block);
  return EFI_SUCCESS;
}

efi_status firmware::free_pool(void* buffer) {
  auto it = pool_blocks_.find(reinterpret_cast<uint64_t>(buffer));
  if (it == pool_blocks_.end()) {
    bad_free = true;
    return EFI_INVALID_PARAMETER;
  }
  uint64_t first = it->second;
  // Read before the record is erased. The count includes the guard page, so that returns to
  // conventional memory too.
  uint64_t pages = allocations_[first].pages;
  pool_blocks_.erase(it);
  allocations_.erase(first);
  carve(first, pages, EfiConventionalMemory);
  ++map_key_;
  backing(first, pages, PROT_NONE, false);
  return EFI_SUCCESS;
}

// A null table removes the entry with that GUID, and another one replaces it or is appended.
// Erasing leaves the vector's storage where it is, so only the count is updated there, while
// appending also refreshes the pointer.
efi_status firmware::install_configuration_table(const efi_guid* guid, void* table) {
  for (size_t i = 0; i < config_.size(); ++i) {
    if (memcmp(&config_[i].VendorGuid, guid, sizeof *guid) == 0) {
      if (table == nullptr)
        config_.erase(config_.begin() + i);
      else
        config_[i].VendorTable = table;
      system_table_.NumberOfTableEntries = config_.size();
      return EFI_SUCCESS;
    }
  }
  if (table == nullptr) return EFI_NOT_FOUND;
  config_.push_back({*guid, table});
  system_table_.ConfigurationTable = config_.data();
  system_table_.NumberOfTableEntries = config_.size();
  return EFI_SUCCESS;
}

// The two types alternate because single pages of one type would merge into one range; this way
// the map gains descriptors. A caller's buffer sized for the earlier map may then be too small.
void firmware::grow(unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    uint64_t address = 0;
    allocate_pages(AllocateAnyPages, i % 2 ? EfiRuntimeServicesData : EfiBootServicesData, 1,
                   &address, false);
  }
}

efi_status firmware::exit_boot_services(uint64_t key) {
  if (stale_exits > 0) {
    --stale_exits;
    // Each page taken raises the map key, so a key read just before is out of date: with the key
    // at 7, growing by two makes it 9 and the caller's 7 is refused. Reading the map again gives a
    // key that works once stale_exits is used up.
    grow(grow_descriptors);  // taken since the map was read
  }
  if (key != map_key_) return EFI_INVALID_PARAMETER;
  // From here on enter throws for any further service call. A refused key leaves boot services
  // running, so the caller can read the map and try again.
  exited_boot_services = true;
  return EFI_SUCCESS;
}

}  // namespace simfw
