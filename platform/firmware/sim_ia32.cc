/*
 * Lets a 32-bit caller use the simulated 64-bit firmware. Records with methods are mirrored below
 * 4 GiB in their IA32 layout, with a token in place of each function address. Calling a token goes
 * through double_call to call, which looks up the native method, and call64, which widens the
 * argument words by the method's shape string, runs the method and narrows its results. The
 * mirrors are then refreshed from the native records, so data fields flow from 64 to 32 bits only.
 * Broken width or address rules are collected in faults, and the call usually carries on.
 */
#include "platform/firmware/sim_ia32.h"

#include <string.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "boot/arch/arch.h"
#include "platform/firmware/sim_firmware.h"

using namespace uefi;
namespace x32 = uefi::ia32;

namespace simfw {

bool default_ia32 = false;

namespace {

// 0x38000000 plus 128 MiB (0x08000000) is 0x40000000, so the region ends exactly where the arenas
// begin and each address in it fits in 32 bits.
constexpr uint64_t region_base = 0x38000000;
constexpr uint64_t region_bytes = 128ull << 20;  // up to the arenas
// Tokens are spaced 16 apart and numbered from 1, so the first method is 0xf0000010 and the first
// handle 0xe0000010. Both ranges lie above the record region, so a token cannot equal a mirror's
// address.
constexpr uint32_t method_token_base = 0xf0000000u;
constexpr uint32_t handle_token_base = 0xe0000000u;
// The view that double_call serves; the constructor sets it and the destructor clears it.
ia32_view* current_view = nullptr;

// Argument kinds, one letter per argument of a method:
//   w word (u32, UINTN, BOOLEAN)   q UINT64 as two words, low first
//   d pointer handed on            g pointer to the protocol GUID of the call
//   s the record the method belongs to (mirror -> original)
//   h handle or event by value     n pointer to a UINTN (read and written, 4 bytes)
//   D pointer to a native pointer the firmware writes   P the same, also read
//   R pointer to a protocol pointer written (the type named by the 'g' GUID)
//   F pointer to a file-protocol pointer written         H pointer to a handle written
//   G pointer to a GCD descriptor  V array of events, as many as the preceding word
//   L handle buffer sized by the preceding 'n'
// A leading '=' marks a method that returns a pointer instead of a status.
#define M(rec, field, shape) \
  member{member::method, offsetof(rec, field), offsetof(x32::rec, field), shape, #field}
#define MX(rec, field64, field32, shape) \
  member{member::method, offsetof(rec, field64), offsetof(x32::rec, field32), shape, #field32}
// A data field: it needs no shape or name, since only methods are called.
#define F(kind, rec, field) member{member::kind, offsetof(rec, field), offsetof(x32::rec, field)}

// The shape fixes how many 32-bit words a call consumes. Open's "sFdqq" takes 1 + 1 + 1 + 2 + 2 =
// 7 words and yields five native arguments.
const record_type file_type{"File", sizeof(x32::efi_file_protocol),
                            {F(u64, efi_file_protocol, Revision),
                             M(efi_file_protocol, Open, "sFdqq"), M(efi_file_protocol, Close, "s"),
                             M(efi_file_protocol, Read, "snd"),
                             M(efi_file_protocol, GetInfo, "sdnd")}};
const record_type file_system_type{
    "SimpleFileSystem", sizeof(x32::efi_simple_file_system_protocol),
    {F(u64, efi_simple_file_system_protocol, Revision),
     M(efi_simple_file_system_protocol, OpenVolume, "sF")}};
// Members left out of a list stay 0 in the mirror, because low_alloc clears the record and only
// listed members are written. Order inside a shape matters too: 'g' must come before the 'R' it
// types, and 'n' before the 'L' it sizes.
const record_type boot_type{
    "BootServices", sizeof(x32::efi_boot_services),
    {F(u64, efi_boot_services, Hdr.Signature), F(u32, efi_boot_services, Hdr.Revision),
     M(efi_boot_services, AllocatePages, "wwwd"), M(efi_boot_services, FreePages, "qw"),
     M(efi_boot_services, GetMemoryMap, "ndnnd"), M(efi_boot_services, AllocatePool, "wwD"),
     M(efi_boot_services, FreePool, "d"), M(efi_boot_services, CreateEvent, "wwddH"),
     M(efi_boot_services, SetTimer, "hwq"), M(efi_boot_services, WaitForEvent, "wVn"),
     M(efi_boot_services, CloseEvent, "h"), M(efi_boot_services, HandleProtocol, "hgR"),
     M(efi_boot_services, LocateHandle, "wgdnL"), M(efi_boot_services, LocateDevicePath, "dPH"),
     M(efi_boot_services, InstallConfigurationTable, "dd"), M(efi_boot_services, Exit, "hwwd"),
     M(efi_boot_services, ExitBootServices, "hw"), M(efi_boot_services, Stall, "w"),
     M(efi_boot_services, DisconnectController, "hhh"),
     M(efi_boot_services, LocateProtocol, "gdR")}};
const record_type runtime_type{"RuntimeServices", sizeof(x32::efi_runtime_services),
                               {F(u64, efi_runtime_services, Hdr.Signature),
                                M(efi_runtime_services, GetVariable, "dddnd"),
                                M(efi_runtime_services, SetVariable, "ddwwd")}};
const record_type con_out_type{"SimpleTextOutput", sizeof(x32::efi_simple_text_output_protocol),
                               {M(efi_simple_text_output_protocol, OutputString, "sd")}};
const record_type con_in_type{"SimpleTextInput", sizeof(x32::efi_simple_text_input_protocol),
                              {M(efi_simple_text_input_protocol, ReadKeyStroke, "sd"),
                               F(handle, efi_simple_text_input_protocol, WaitForKey)}};
// LoadOptions is a pointer copied as a plain number, so the options themselves have to lie below 4
// GiB; sync_one records a fault if they do not.
const record_type loaded_image_type{"LoadedImage", sizeof(x32::efi_loaded_image_protocol),
                                    {F(u32, efi_loaded_image_protocol, Revision),
                                     F(handle, efi_loaded_image_protocol, DeviceHandle),
                                     F(u32, efi_loaded_image_protocol, LoadOptionsSize),
                                     F(native, efi_loaded_image_protocol, LoadOptions),
                                     F(u64, efi_loaded_image_protocol, ImageSize)}};
const record_type rng_type{"Rng", sizeof(x32::efi_rng_protocol),
                           {M(efi_rng_protocol, GetRNG, "sdwd")}};
const record_type memory_attribute_type{
    "MemoryAttribute", sizeof(x32::efi_memory_attribute_protocol),
    {M(efi_memory_attribute_protocol, SetMemoryAttributes, "sqqq"),
     M(efi_memory_attribute_protocol, ClearMemoryAttributes, "sqqq")}};
// The 32-bit record is a single method pointer, hence the size of 4.
const record_type acceptance_type{"MemoryAcceptance", 4,
                                  {M(memory_acceptance_protocol, AllowUnacceptedMemory, "s")}};
const record_type dxe_type{"DxeServices", sizeof(x32::efi_dxe_services_table),
                           {F(u64, efi_dxe_services_table, Hdr.Signature),
                            M(efi_dxe_services_table, GetMemorySpaceDescriptor, "qG"),
                            M(efi_dxe_services_table, SetMemorySpaceAttributes, "qqq")}};
const record_type load_file2_type{"LoadFile2", 4, {M(efi_load_file2_protocol, LoadFile, "sdwnd")}};
// The leading '=' makes call return the device path pointer through low instead of folding the
// result as a status.
const record_type device_path_text_type{
    "DevicePathFromText", sizeof(x32::efi_device_path_from_text_protocol),
    {M(efi_device_path_from_text_protocol, ConvertTextToDevicePath, "=d")}};
// HashLogExtendEvent uses 1 + 3 * 2 + 1 = 8 words, which fills the argument array completely; a
// longer shape would read zeros for the rest.
const record_type tcg2_type{"Tcg2", sizeof(x32::efi_tcg2_protocol),
                            {M(efi_tcg2_protocol, GetEventLog, "swddd"),
                             M(efi_tcg2_protocol, HashLogExtendEvent, "sqqqd")}};
const record_type cc_type{"CcMeasurement", sizeof(x32::efi_cc_measurement_protocol),
                          {M(efi_cc_measurement_protocol, GetEventLog, "swddd"),
                           M(efi_cc_measurement_protocol, HashLogExtendEvent, "sqqqd"),
                           M(efi_cc_measurement_protocol, MapPcrToMrIndex, "swd")}};
// RomImage may lie above 4 GiB, so it is a copy member; its length is read from RomSize in the
// native record when the copy is made.
const record_type pci_io_type{
    "PciIo", sizeof(x32::efi_pci_io_protocol),
    {MX(efi_pci_io_protocol, Pci.Read, PciRead, "swwwd"),
     MX(efi_pci_io_protocol, Pci.Write, PciWrite, "swwwd"),
     M(efi_pci_io_protocol, GetLocation, "snnnn"), F(u64, efi_pci_io_protocol, RomSize),
     member{member::copy, offsetof(efi_pci_io_protocol, RomImage),
            offsetof(x32::efi_pci_io_protocol, RomImage), nullptr, nullptr, nullptr,
            [](const void* r) { return static_cast<const efi_pci_io_protocol*>(r)->RomSize; }}}};
// Info is copied like a ROM image, with SizeOfInfo as its length.
const record_type gop_mode_type{
    "GraphicsOutputMode", sizeof(x32::efi_graphics_output_protocol_mode),
    {F(u32, efi_graphics_output_protocol_mode, MaxMode),
     F(u32, efi_graphics_output_protocol_mode, Mode),
     member{member::copy, offsetof(efi_graphics_output_protocol_mode, Info),
            offsetof(x32::efi_graphics_output_protocol_mode, Info), nullptr, nullptr, nullptr,
            [](const void* r) {
              return static_cast<const efi_graphics_output_protocol_mode*>(r)->SizeOfInfo;
            }},
     F(native, efi_graphics_output_protocol_mode, SizeOfInfo),
     F(u64, efi_graphics_output_protocol_mode, FrameBufferBase),
     F(native, efi_graphics_output_protocol_mode, FrameBufferSize)}};
// Mode points to a record of its own, which gets its own mirror. A mode change made by SetMode
// therefore shows up in the sync that follows the call.
const record_type gop_type{"GraphicsOutput", sizeof(x32::efi_graphics_output_protocol),
                           {M(efi_graphics_output_protocol, QueryMode, "swnD"),
                            M(efi_graphics_output_protocol, SetMode, "sw"),
                            member{member::record, offsetof(efi_graphics_output_protocol, Mode),
                                   offsetof(x32::efi_graphics_output_protocol, Mode), nullptr,
                                   nullptr, &gop_mode_type}}};
const record_type uga_type{"UgaDraw", sizeof(x32::efi_uga_draw_protocol),
                           {M(efi_uga_draw_protocol, GetMode, "sdddd")}};
const record_type apple_type{"AppleProperties", sizeof(x32::apple_properties_protocol),
                             {F(native, apple_properties_protocol, Version),
                              M(apple_properties_protocol, GetAllProperties, "sdd")}};
// A protocol whose presence alone counts.
const record_type opaque_type{"Opaque", 8, {}};
#undef M
#undef MX
#undef F

struct guid_type {
  const efi_guid* guid;
  const record_type* type;
};
// Used to pick the layout for a protocol returned through an 'R' argument and matched by GUID. A
// GUID without an entry leads to opaque_type: the caller gets a non-zero address but no methods.
const guid_type guid_types[] = {
    {&loaded_image_protocol_guid, &loaded_image_type},
    {&simple_file_system_protocol_guid, &file_system_type},
    {&device_path_from_text_protocol_guid, &device_path_text_type},
    {&load_file2_protocol_guid, &load_file2_type},
    {&graphics_output_protocol_guid, &gop_type},
    {&uga_draw_protocol_guid, &uga_type},
    {&pci_io_protocol_guid, &pci_io_type},
    {&rng_protocol_guid, &rng_type},
    {&tcg2_protocol_guid, &tcg2_type},
    {&cc_measurement_protocol_guid, &cc_type},
    {&memory_attribute_protocol_guid, &memory_attribute_type},
    {&dxe_services_table_guid, &dxe_type},
    {&apple_properties_protocol_guid, &apple_type},
    {&memory_acceptance_protocol_guid, &acceptance_type},
};

// memcpy keeps the access valid at an offset that is not aligned for T, which can happen for
// 8-byte fields in the 32-bit layouts.
template <typename T>
T load(const void* p, size_t offset) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
  return v;
}
template <typename T>
void store(void* p, size_t offset, T v) {
  memcpy(static_cast<uint8_t*>(p) + offset, &v, sizeof v);
}

// The hook in arch::host() stays installed after the view is destroyed, so a late call arrives
// here with no view and ends with arch::halted.
uint32_t double_call(uint32_t function, const uint64_t (&args)[8]) {
  if (current_view == nullptr) throw arch::halted{};
  return current_view->call(function, args);
}

}  // namespace

// The region must be mapped first, because the system table and configuration array are carved
// from it. The first sync comes last and already mirrors the console and service records, so the
// firmware's 64-bit system table has to exist by now.
ia32_view::ia32_view(firmware& fw) : fw_(fw) {
  // Below the arenas of the simulated memory (from 0x40000000 up).
  void* want = reinterpret_cast<void*>(region_base);
  // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping, and a kernel that does not
  // know the flag may return another address. Comparing with the wanted address catches both. The
  // fixed base also means that a second view cannot be built while the first one lives.
  void* p = mmap(want, region_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != want) {
    fprintf(stderr, "simulated firmware: no memory below 4 GiB for the IA32 records\n");
    abort();
  }
  region_ = static_cast<uint8_t*>(p);
  st32_ = reinterpret_cast<x32::efi_system_table*>(low_alloc(sizeof *st32_));
  // The 64 entries here must match the limit in sync_system_table, which writes up to that many.
  config32_ = reinterpret_cast<x32::efi_configuration_table*>(low_alloc(64 * sizeof *config32_));
  current_view = this;
  arch::host().firmware32_call = double_call;
  sync_system_table();
}

ia32_view::~ia32_view() {
  // A newer view may have taken over the pointer, so it is cleared only if it still names this
  // one.
  if (current_view == this) current_view = nullptr;
  munmap(region_, region_bytes);
}

// A bump allocator: blocks are zeroed, rounded up to 16 bytes (1 becomes 16, 17 becomes 32) and
// freed only with the whole region. A request of 0 would return the address the next block also
// gets, so sync_one asks for at least 1.
uint8_t* ia32_view::low_alloc(uint64_t bytes) {
  bytes = (bytes + 15) & ~15ull;
  if (used_ + bytes > region_bytes) {
    fprintf(stderr, "simulated firmware: IA32 record region full\n");
    abort();
  }
  uint8_t* p = region_ + used_;
  used_ += bytes;
  memset(p, 0, bytes);
  return p;
}

// Narrows a pointer to 32 bits. One above 4 GiB is recorded as a fault and still cut to its low
// half, so the caller of low has no error to handle; null gives 0.
uint32_t ia32_view::low(const void* p, const char* what) {
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  if (v >> 32) faults.push_back(std::string(what) + " lies above 4 GiB");
  return static_cast<uint32_t>(v);
}

// Syncs first, so changes made to the native records since the last call are visible before the
// caller reads the table.
uint32_t ia32_view::system_table() {
  sync();
  return low(st32_, "the system table");
}

uint32_t ia32_view::image_handle() { return handle32(fw_.image_handle64()); }

// Gives a handle a stable token: the same handle gets the same number each time, so the 32-bit
// side can compare handles. Null stays 0 and gets no token.
uint32_t ia32_view::handle32(efi_handle handle) {
  if (handle == nullptr) return 0;
  auto it = handles_.find(handle);
  if (it != handles_.end()) return it->second;
  // The size is read before the insertion, so the first handle gets 0xe0000010 and the second
  // 0xe0000020.
  uint32_t token = handle_token_base + 16 * static_cast<uint32_t>(handles_.size() + 1);
  handles_[handle] = token;
  handle_back_[token] = handle;
  return token;
}

// The reverse of handle32. A value that is no known token is passed on as a number, so 0 becomes
// null and the native service decides what to do with a bad handle.
efi_handle ia32_view::handle64(uint32_t handle) const {
  auto it = handle_back_.find(handle);
  if (it != handle_back_.end()) return it->second;
  return reinterpret_cast<efi_handle>(static_cast<uintptr_t>(handle));
}

const record_type* ia32_view::type_of(const efi_guid& guid) const {
  for (const guid_type& g : guid_types)
    if (memcmp(g.guid, &guid, sizeof guid) == 0) return g.type;
  return nullptr;
}

// Returns the 32-bit address of a record's mirror, building it on first use. The record's address
// is the key: asked again, it returns the same mirror and ignores the type, so the first type
// given stays.
uint32_t ia32_view::mirror(const void* record64, const record_type* type) {
  if (record64 == nullptr) return 0;
  auto it = by_record_.find(record64);
  if (it != by_record_.end()) return low(mirrors_[it->second].record32, "a record");
  // An unknown record still gets 8 zeroed bytes of its own, enough for a distinct non-zero
  // address.
  if (type == nullptr) type = &opaque_type;
  mirror_entry e{record64, type, low_alloc(type->size32), {}, {}};
  for (const member& m : type->members) {
    if (m.kind != member::method) continue;
    // The entry is added before its token is computed, so the token holds a 1-based index: the
    // first method has size 1 and token 0xf0000010. Tokens stay valid because nothing here removes
    // entries from methods_.
    methods_.push_back({record64, &m});
    store<uint32_t>(e.record32, m.offset32,
                    method_token_base + 16 * static_cast<uint32_t>(methods_.size()));
  }
  mirrors_.push_back(std::move(e));
  mirror_entry& made = mirrors_.back();
  // Both lookups are filled before sync_one runs, because syncing can mirror nested records, and
  // one that leads back here must find this entry instead of building another.
  by_record_[record64] = mirrors_.size() - 1;
  by_mirror_[low(made.record32, "a record")] = mirrors_.size() - 1;
  sync_one(made);
  return low(made.record32, "a record");
}

// Gives null for an address that is no mirror or whose file was closed; call64 reports that as a
// fault.
const void* ia32_view::original(uint32_t mirror32) const {
  auto it = by_mirror_.find(mirror32);
  return it == by_mirror_.end() ? nullptr : mirrors_[it->second].record64;
}

// Copies one way, from the native record to its mirror, so whatever the caller wrote into a listed
// data field is overwritten at the next sync.
void ia32_view::sync_one(mirror_entry& e) {
  for (const member& m : e.type->members) {
    switch (m.kind) {
      case member::method: break;  // tokens stay; the call reads the 64-bit member
      case member::u32: store(e.record32, m.offset32, load<uint32_t>(e.record64, m.offset64)); break;
      case member::u64: store(e.record32, m.offset32, load<uint64_t>(e.record64, m.offset64)); break;
      // Holds a UINTN or a pointer. A value that needs more than 32 bits is recorded as a fault
      // and its low half is stored.
      case member::native: {
        uint64_t v = load<uint64_t>(e.record64, m.offset64);
        if (v >> 32) faults.push_back(std::string(e.type->name) + ": a native field above 32 bits");
        store(e.record32, m.offset32, static_cast<uint32_t>(v));
        break;
      }
      case member::handle:
        store(e.record32, m.offset32, handle32(load<efi_handle>(e.record64, m.offset64)));
        break;
      // Looked up again at each sync, so a pointer changed by the firmware gets the mirror of its
      // new target.
      case member::record:
        store(e.record32, m.offset32, mirror(load<const void*>(e.record64, m.offset64), m.type));
        break;
      // Data already below 4 GiB, and null, are handed on as they are; only higher data is copied
      // into the region.
      case member::copy: {
        const void* p = load<const void*>(e.record64, m.offset64);
        uint64_t v = reinterpret_cast<uintptr_t>(p);
        if (p == nullptr || v >> 32 == 0) {
          store(e.record32, m.offset32, static_cast<uint32_t>(v));
          break;
        }
        uint64_t n = m.bytes(e.record64);
        size_t slot = 0;
        while (slot < e.copies.size() && e.copies[slot].first != m.offset32) ++slot;
        // A block is reused while the data fits, which keeps its address stable. After 36 bytes, a
        // copy of 30 reuses the block, and one of 48 gets a new block whose size is then
        // remembered.
        if (slot == e.copies.size() || e.copy_sizes[slot] < n) {
          uint8_t* buffer = low_alloc(n ? n : 1);
          if (slot == e.copies.size()) {
            e.copies.push_back({m.offset32, buffer});
            e.copy_sizes.push_back(n);
          } else {
            e.copies[slot].second = buffer;
            e.copy_sizes[slot] = n;
          }
        }
        memcpy(e.copies[slot].second, p, n);
        store(e.record32, m.offset32, low(e.copies[slot].second, "a copy"));
        break;
      }
    }
  }
}

void ia32_view::sync_system_table() {
  const efi_system_table* st = fw_.system_table64();
  st32_->Hdr = st->Hdr;
  if (st->FirmwareVendor) {
    size_t n = 0;
    while (st->FirmwareVendor[n]) ++n;
    // Room for the vendor grows only; a longer one gets a new block.
    static_assert(sizeof(char16_t) == sizeof(char16));
    if (vendor32_ == nullptr || n >= 256) vendor32_ = reinterpret_cast<char16_t*>(low_alloc(2 * (n + 1 > 256 ? n + 1 : 256)));
    memcpy(vendor32_, st->FirmwareVendor, 2 * (n + 1));
    st32_->FirmwareVendor = low(vendor32_, "the vendor");
  } else {
    st32_->FirmwareVendor = 0;
  }
  // These pointers are read afresh at each sync, so a console or service table that was swapped
  // gets a mirror of its own.
  st32_->ConIn = mirror(st->ConIn, &con_in_type);
  st32_->ConOut = mirror(st->ConOut, &con_out_type);
  st32_->RuntimeServices = mirror(st->RuntimeServices, &runtime_type);
  st32_->BootServices = mirror(st->BootServices, &boot_type);
  // The count as given; a count the model cannot back is copied without entries.
  uint64_t count = st->NumberOfTableEntries;
  uint64_t entries = count <= 64 ? count : 0;
  // A count from 65 to 0x7fffffff is recorded as a fault; from 0x80000000 up it is passed on
  // without one.
  if (count > 64 && count < 0x80000000u) faults.push_back("more than 64 configuration tables");
  for (uint64_t i = 0; i < entries; ++i) {
    const efi_configuration_table& t = st->ConfigurationTable[i];
    config32_[i].VendorGuid = t.VendorGuid;
    // Of the tables the stub reads, only the DXE services have methods.
    const record_type* type =
        memcmp(&t.VendorGuid, &dxe_services_table_guid, sizeof t.VendorGuid) == 0 ? &dxe_type
                                                                                 : nullptr;
    // A table with methods needs a mirror with tokens. The others are handed over in place and so
    // must lie below 4 GiB.
    config32_[i].VendorTable =
        type ? mirror(t.VendorTable, type) : low(t.VendorTable, "a configuration table");
  }
  // Only the low 32 bits of the count reach the caller.
  st32_->NumberOfTableEntries = static_cast<uint32_t>(count);
  st32_->ConfigurationTable = low(config32_, "the configuration table");
}

void ia32_view::sync() {
  sync_system_table();
  // The size is read again on each turn because sync_one can add mirrors. Closed ones are skipped,
  // since their native record no longer exists.
  for (size_t i = 0; i < mirrors_.size(); ++i)
    if (!mirrors_[i].closed) sync_one(mirrors_[i]);
}

uint32_t ia32_view::call(uint32_t function, const uint64_t (&args)[8]) {
  if (!synced_) sync();
  // Undoes the numbering in mirror: 0xf0000020 gives index 2 and so methods_[1]. A value below the
  // base wraps around here, which is why the next test checks the range on the function value
  // itself.
  uint32_t index = (function - method_token_base) / 16;
  if (function < method_token_base + 16 || (function - method_token_base) % 16 != 0 ||
      index > methods_.size()) {
    // Reached for index 0, for an address between two tokens and for an index past the last
    // method.
    faults.push_back("call to a function address no record holds: " + std::to_string(function));
    return EFI32_UNSUPPORTED;
  }
  const method_entry me = methods_[index - 1];  // the call may add methods
  uint64_t result = call64(me, args);
  // A closed file's record is freed: its mirror follows it.
  if (strcmp(me.m->name, "Close") == 0) {
    // This must happen before the sync below, which would otherwise read the freed record.
    // Dropping the record's address lets a new file opened at the same place get its own mirror,
    // and dropping the mirror's address makes later use of the old one as a record argument a
    // fault.
    auto it = by_record_.find(me.record64);
    if (it != by_record_.end()) {
      mirrors_[it->second].closed = true;
      by_mirror_.erase(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mirrors_[it->second].record32)));
      by_record_.erase(it);
    }
  }
  // Shows the caller what the service changed, such as a new graphics mode or a new configuration
  // table.
  sync();
  // Pointers are narrowed with a check, whereas a status has its two halves combined:
  // 0x8000000000000003 becomes 0x80000003.
  if (me.m->shape[0] == '=') return low(reinterpret_cast<void*>(result), "a returned pointer");
  // A 64-bit status in its 32-bit form: the error bit 63 lands in bit 31.
  return static_cast<uint32_t>(result) | static_cast<uint32_t>(result >> 32);
}

// Works in three steps: each shape letter turns one or two argument words into one native
// argument, the native method runs, and the queued actions in after write the results back in
// 32-bit form.
uint64_t ia32_view::call64(const method_entry& me, const uint64_t (&args)[8]) {
  const char* shape = me.m->shape;
  if (*shape == '=') ++shape;
  std::string name = me.m->name;
  // Read from the native record at call time, so a method pointer replaced after mirroring takes
  // effect without a new token.
  void* fn = load<void*>(me.record64, me.m->offset64);
  if (fn == nullptr) {
    faults.push_back(name + ": a method of 0 was called");
    return EFI_UNSUPPORTED;
  }
  // All eight words are checked, including those the shape does not use. The call goes on with the
  // low halves.
  for (int i = 0; i < 8; ++i)
    if (args[i] >> 32) faults.push_back(name + ": argument word " + std::to_string(i) +
                                        " was not truncated to 32 bits");

  uint64_t v[8] = {};
  // Eight-byte cells that the native service reads and writes in place of the caller's four-byte
  // variables. The queued actions refer to them by reference, so they must run before this
  // function returns.
  uint64_t temps[8] = {};
  std::vector<std::function<void()>> after;
  std::vector<uint64_t> handle_buffer;
  std::vector<uint64_t> events;
  const efi_guid* guid = nullptr;
  // word counts 32-bit words and n native arguments; they drift apart after a 'q'. In Open's
  // "sFdqq" the last argument is n = 4 but starts at word 5.
  int word = 0, n = 0, last_uintn = -1;
  auto next = [&]() -> uint32_t { return word < 8 ? static_cast<uint32_t>(args[word++]) : 0; };
  auto at = [](uint32_t p) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p)); };
  for (const char* k = shape; *k; ++k, ++n) {
    uint32_t a = next();
    switch (*k) {
      case 'w': case 'd': v[n] = a; break;
      // Remembered for an 'R' later in the shape, whose type depends on it.
      case 'g': v[n] = a; guid = reinterpret_cast<const efi_guid*>(at(a)); break;
      // Low word first: 0x00001000 followed by 0x1 gives 0x100001000.
      case 'q': v[n] = a | (uint64_t{next()} << 32); break;
      case 's':
        v[n] = reinterpret_cast<uintptr_t>(original(a));
        if (v[n] == 0) faults.push_back(name + ": called on a record that is no mirror");
        break;
      case 'h': v[n] = reinterpret_cast<uintptr_t>(handle64(a)); break;
      case 'n': case 'P': {
        // A null pointer stays null, so the native service sees it. Otherwise the value is widened
        // into a cell, because an eight-byte write straight to the caller's variable would spill
        // over the four bytes after it.
        if (a == 0) break;
        temps[n] = load<uint32_t>(at(a), 0);
        v[n] = reinterpret_cast<uintptr_t>(&temps[n]);
        if (*k == 'n') last_uintn = n;
        const int slot = n;
        after.push_back([this, &temps, slot, a, at, name] {
          if (temps[slot] >> 32) faults.push_back(name + ": a UINTN result above 32 bits");
          store(at(a), 0, static_cast<uint32_t>(temps[slot]));
        });
        break;
      }
      case 'D': case 'R': case 'F': case 'H': {
        if (a == 0) break;
        // The cell starts at 0, so if the service fails without writing a result, the caller's
        // word becomes 0.
        v[n] = reinterpret_cast<uintptr_t>(&temps[n]);
        const int slot = n;
        const char kind = *k;
        // A file pointer has a fixed type; for the rest the GUID decides, and without a match
        // mirror falls back to the opaque type.
        const record_type* type = kind == 'F' ? &file_type : guid ? type_of(*guid) : nullptr;
        after.push_back([this, &temps, slot, a, at, kind, type] {
          const void* p = reinterpret_cast<const void*>(temps[slot]);
          uint32_t out;
          if (kind == 'H') out = handle32(const_cast<void*>(p));
          else if (kind == 'D') out = low(p, "a returned pointer");
          else out = mirror(p, type);
          store(at(a), 0, out);
        });
        break;
      }
      case 'G': {
        // Static storage lets the queued action use the descriptor without capturing it. It is
        // cleared first so that no values remain from an earlier call.
        static thread_local gcd_memory_space_descriptor d64;
        d64 = {};
        v[n] = reinterpret_cast<uintptr_t>(&d64);
        after.push_back([a, at] {
          x32::gcd_memory_space_descriptor d{};
          d.BaseAddress = d64.BaseAddress;
          d.Length = d64.Length;
          d.Capabilities = d64.Capabilities;
          d.Attributes = d64.Attributes;
          d.GcdMemoryType = d64.GcdMemoryType;
          memcpy(at(a), &d, sizeof d);
        });
        break;
      }
      case 'V': {
        uint64_t count = n > 0 ? v[n - 1] : 0;
        // The count is the word just before this argument, and at most 8 events are taken. The
        // vector is filled before data() is read, since growing it could move its storage.
        for (uint64_t i = 0; i < count && i < 8; ++i)
          events.push_back(reinterpret_cast<uintptr_t>(handle64(load<uint32_t>(at(a), 4 * i))));
        v[n] = reinterpret_cast<uintptr_t>(events.data());
        break;
      }
      case 'L': {
        // Needs an 'n' with a non-null pointer earlier in the shape, because that cell holds the
        // buffer size.
        if (a == 0 || last_uintn < 0) break;
        // The 64-bit service writes eight-byte handles: give it room for as
        // many as the four-byte buffer holds, then narrow them.
        uint64_t room = temps[last_uintn] / 4;
        handle_buffer.assign(room ? room : 1, 0);
        // A 16-byte buffer holds 4 narrow handles, so the service is told 32 bytes. If it returns
        // 24 for 3 handles, the action below reports 12 to the caller.
        temps[last_uintn] = room * 8;
        v[n] = reinterpret_cast<uintptr_t>(handle_buffer.data());
        const int size_slot = last_uintn;
        // Goes to the front of the queue: the action of the preceding 'n' is already waiting and
        // would otherwise store the size before it is converted.
        after.insert(after.begin(), [this, &temps, &handle_buffer, size_slot, a, at] {
          uint64_t count = temps[size_slot] / 8;
          for (uint64_t i = 0; i < count && i < handle_buffer.size(); ++i)
            store(at(a), 4 * i, handle32(reinterpret_cast<void*>(handle_buffer[i])));
          temps[size_slot] = count * 4;
        });
        break;
      }
      // A letter outside the list is a mistake in the record tables, not in the caller, so the
      // simulation stops.
      default:
        fprintf(stderr, "simulated firmware: bad argument kind %c\n", *k);
        abort();
    }
  }
  // Without a buffer the size still counts native handles.
  if (strchr(shape, 'L') && last_uintn >= 0 && handle_buffer.empty()) {
    // This is the size query with a null buffer: a service that asks for 48 bytes means 6 handles,
    // which the caller must see as 24. It too runs ahead of the action that stores the size.
    const int size_slot = last_uintn;
    after.insert(after.begin(), [&temps, size_slot] { temps[size_slot] = temps[size_slot] / 8 * 4; });
  }

  using fn8 = uint64_t(efiapi*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t);
  // Eight arguments are passed whatever the method takes. The x86-64 conventions leave the stack
  // clean-up to the caller, so a method with fewer parameters ignores the extra zeros.
  uint64_t result = reinterpret_cast<fn8>(fn)(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  // Run whatever the status, because a failing service can still return data, such as the size a
  // buffer would need.
  for (auto& f : after) f();
  return result;
}

}  // namespace simfw
