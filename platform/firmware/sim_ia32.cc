/*
 * Runs a 32-bit caller against 64-bit records by translating in both directions. Tables of record
 * types pair each member's 64-bit offset with its 32-bit one and with argument letters; mirror()
 * turns them into a block below 4 GiB whose method slots hold tokens. A call arrives as a token
 * and eight words, is looked up in methods_, widened by call64(), run on the 64-bit record, and
 * narrowed again by steps queued in `after`. sync() copies the 64-bit state into the mirrors
 * around a call, so a mapped field the caller overwrites in a mirror does not reach the model and
 * is replaced.
 */
#include "platform/firmware/sim_ia32.h"

#include <string.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "boot/arch/arch.h"
#include "platform/firmware/sim_firmware.h"

using namespace uefi;

namespace simfw {

bool default_ia32 = false;

namespace {

constexpr uint64_t region_base = 0x38000000;
// The region ends at 0x38000000 + 0x08000000 = 0x40000000, so an address inside it fits in four
// bytes.
constexpr uint64_t region_bytes = 128ull << 20;  // up to the arenas
// The IA32 system table: the header, then four-byte members.
constexpr uint32_t system_table_bytes = 0x48;
// Members with no offset here, such as the console handles at 0x20 and 0x28, read as 0, because
// low_alloc() clears the table and nothing writes them later.
constexpr uint32_t st_vendor = 0x18, st_con_in = 0x24, st_con_out = 0x2c, st_runtime = 0x38,
                   st_boot = 0x3c, st_table_count = 0x40, st_tables = 0x44;
// A configuration-table entry: the GUID, then a four-byte pointer.
constexpr uint32_t config_entry_bytes = 20;
// A GCD memory-space descriptor: four UINT64, the type, two handles.
constexpr uint32_t gcd_base = 0, gcd_length = 8, gcd_capabilities = 16, gcd_attributes = 24,
                   gcd_type = 32, gcd_image = 36, gcd_device = 40, gcd_bytes = 48;
// Numbering starts at 1 in steps of 16: the first method is 0xf0000010 and the base itself is not
// a valid function. Both token ranges lie above the record region, so a token cannot equal a
// mirror's address.
constexpr uint32_t method_token_base = 0xf0000000u;
// A 64-bit handle can be a host pointer too wide for four bytes, so the caller holds a token
// instead; the first handle becomes 0xe0000010.
constexpr uint32_t handle_token_base = 0xe0000000u;
// double_call() is a plain function with no object argument, so it finds the live view here. Null
// means there is none.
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
// Offsets and sizes of the IA32 records are written out here by hand from
// the firmware's own record definitions (pointers, handles and UINTN four
// bytes, UINT64 eight at eight-byte alignment), never taken from the stub's
// structs: a member the stub's IA32 layout misplaces is then read where real
// firmware has something else.
#define M(rec, field, at32, shape) member{member::method, offsetof(rec, field), at32, shape, #field}
// For a method inside a nested structure: the 64-bit path and the name are given apart, so
// Pci.Read supplies the offset while fault messages say PciRead.
#define MX(rec, field64, name, at32, shape) \
  member{member::method, offsetof(rec, field64), at32, shape, name}
#define F(kind, rec, field, at32) member{member::kind, offsetof(rec, field), at32}

// Members left out of a type stay 0 in its mirror, and calling such a slot ends as a fault in
// call(). The name Close matters beyond messages: call() compares it to retire a file's mirror.
const record_type file_type{"File", 48,
                            {F(u64, efi_file_protocol, Revision, 0),
                             M(efi_file_protocol, Open, 8, "sFdqq"),
                             M(efi_file_protocol, Close, 12, "s"),
                             M(efi_file_protocol, Read, 20, "snd"),
                             M(efi_file_protocol, GetInfo, 36, "sdnd")}};
// The 'F' makes the root directory that OpenVolume returns a file_type mirror, so its methods can
// be called in turn.
const record_type file_system_type{"SimpleFileSystem", 16,
                                   {F(u64, efi_simple_file_system_protocol, Revision, 0),
                                    M(efi_simple_file_system_protocol, OpenVolume, 8, "sF")}};
// Boot services: 24 + 4 * the member's number in the table.
const record_type boot_type{
    "BootServices", 24 + 4 * 44,
    {F(u64, efi_boot_services, Hdr.Signature, 0), F(u32, efi_boot_services, Hdr.Revision, 8),
     M(efi_boot_services, AllocatePages, 24 + 4 * 2, "wwwd"),
     M(efi_boot_services, FreePages, 24 + 4 * 3, "qw"),
     M(efi_boot_services, GetMemoryMap, 24 + 4 * 4, "ndnnd"),
     M(efi_boot_services, AllocatePool, 24 + 4 * 5, "wwD"),
     M(efi_boot_services, FreePool, 24 + 4 * 6, "d"),
     M(efi_boot_services, CreateEvent, 24 + 4 * 7, "wwddH"),
     M(efi_boot_services, SetTimer, 24 + 4 * 8, "hwq"),
     M(efi_boot_services, WaitForEvent, 24 + 4 * 9, "wVn"),
     M(efi_boot_services, CloseEvent, 24 + 4 * 11, "h"),
     M(efi_boot_services, HandleProtocol, 24 + 4 * 16, "hgR"),
     M(efi_boot_services, LocateHandle, 24 + 4 * 19, "wgdnL"),
     M(efi_boot_services, LocateDevicePath, 24 + 4 * 20, "dPH"),
     M(efi_boot_services, InstallConfigurationTable, 24 + 4 * 21, "dd"),
     M(efi_boot_services, Exit, 24 + 4 * 24, "hwwd"),
     M(efi_boot_services, ExitBootServices, 24 + 4 * 26, "hw"),
     M(efi_boot_services, Stall, 24 + 4 * 28, "w"),
     M(efi_boot_services, DisconnectController, 24 + 4 * 31, "hhh"),
     M(efi_boot_services, LocateProtocol, 24 + 4 * 37, "gdR")}};
// GetVariable's size is 'n' because the service reads and writes it through a pointer; SetVariable
// takes its size by value, hence 'w'. The GUID is a plain 'd', since no protocol pointer comes
// back that would need a type.
const record_type runtime_type{"RuntimeServices", 24 + 4 * 14,
                               {F(u64, efi_runtime_services, Hdr.Signature, 0),
                                M(efi_runtime_services, GetVariable, 24 + 4 * 6, "dddnd"),
                                M(efi_runtime_services, SetVariable, 24 + 4 * 8, "ddwwd")}};
const record_type con_out_type{"SimpleTextOutput", 40,
                               {M(efi_simple_text_output_protocol, OutputString, 4, "sd")}};
const record_type con_in_type{"SimpleTextInput", 12,
                              {M(efi_simple_text_input_protocol, ReadKeyStroke, 4, "sd"),
                               F(handle, efi_simple_text_input_protocol, WaitForKey, 8)}};
// ImageSize sits at 40 and not at 36 because a UINT64 is aligned to eight bytes. LoadOptions is
// copied as a number, so the options themselves must lie below 4 GiB or sync_one() records a
// fault.
const record_type loaded_image_type{"LoadedImage", 64,
                                    {F(u32, efi_loaded_image_protocol, Revision, 0),
                                     F(handle, efi_loaded_image_protocol, DeviceHandle, 12),
                                     F(u32, efi_loaded_image_protocol, LoadOptionsSize, 24),
                                     F(native, efi_loaded_image_protocol, LoadOptions, 28),
                                     F(u64, efi_loaded_image_protocol, ImageSize, 40)}};
const record_type rng_type{"Rng", 8, {M(efi_rng_protocol, GetRNG, 4, "sdwd")}};
// Each 'q' takes two words, so these calls use 1 + 3 * 2 = 7 of the eight.
const record_type memory_attribute_type{
    "MemoryAttribute", 12,
    {M(efi_memory_attribute_protocol, SetMemoryAttributes, 4, "sqqq"),
     M(efi_memory_attribute_protocol, ClearMemoryAttributes, 8, "sqqq")}};
const record_type acceptance_type{"MemoryAcceptance", 4,
                                  {M(memory_acceptance_protocol, AllowUnacceptedMemory, 0, "s")}};
const record_type dxe_type{"DxeServices", 24 + 4 * 7,
                           {F(u64, efi_dxe_services_table, Hdr.Signature, 0),
                            M(efi_dxe_services_table, GetMemorySpaceDescriptor, 24 + 4 * 4, "qG"),
                            M(efi_dxe_services_table, SetMemorySpaceAttributes, 24 + 4 * 5, "qqq")}};
const record_type load_file2_type{"LoadFile2", 4,
                                  {M(efi_load_file2_protocol, LoadFile, 0, "sdwnd")}};
// The '=' makes call() treat the result as an address to check with low(), not as a status whose
// halves are folded together.
const record_type device_path_text_type{
    "DevicePathFromText", 8,
    {M(efi_device_path_from_text_protocol, ConvertTextToDevicePath, 4, "=d")}};
// HashLogExtendEvent uses 1 + 3 * 2 + 1 = 8 words, the most a call can carry; next() yields 0 for
// anything beyond that.
const record_type tcg2_type{"Tcg2", 28,
                            {M(efi_tcg2_protocol, GetEventLog, 4, "swddd"),
                             M(efi_tcg2_protocol, HashLogExtendEvent, 8, "sqqqd")}};
const record_type cc_type{"CcMeasurement", 16,
                          {M(efi_cc_measurement_protocol, GetEventLog, 4, "swddd"),
                           M(efi_cc_measurement_protocol, HashLogExtendEvent, 8, "sqqqd"),
                           M(efi_cc_measurement_protocol, MapPcrToMrIndex, 12, "swd")}};
// The ROM image may lie above 4 GiB, so it is duplicated into the region. Its length is asked of
// the 64-bit record at every sync, which lets a changed RomSize take effect.
const record_type pci_io_type{
    "PciIo", 88,
    {MX(efi_pci_io_protocol, Pci.Read, "PciRead", 24, "swwwd"),
     MX(efi_pci_io_protocol, Pci.Write, "PciWrite", 28, "swwwd"),
     M(efi_pci_io_protocol, GetLocation, 56, "snnnn"), F(u64, efi_pci_io_protocol, RomSize, 72),
     member{member::copy, offsetof(efi_pci_io_protocol, RomImage), 80, nullptr, nullptr, nullptr,
            [](const void* r) { return static_cast<const efi_pci_io_protocol*>(r)->RomSize; }}}};
// FrameBufferBase keeps all 64 bits in both widths, while SizeOfInfo and FrameBufferSize are
// native and must fit in 32.
const record_type gop_mode_type{
    "GraphicsOutputMode", 32,
    {F(u32, efi_graphics_output_protocol_mode, MaxMode, 0),
     F(u32, efi_graphics_output_protocol_mode, Mode, 4),
     member{member::copy, offsetof(efi_graphics_output_protocol_mode, Info), 8, nullptr, nullptr,
            nullptr,
            [](const void* r) {
              return static_cast<const efi_graphics_output_protocol_mode*>(r)->SizeOfInfo;
            }},
     F(native, efi_graphics_output_protocol_mode, SizeOfInfo, 12),
     F(u64, efi_graphics_output_protocol_mode, FrameBufferBase, 16),
     F(native, efi_graphics_output_protocol_mode, FrameBufferSize, 24)}};
// Mode points to a second record, which gets its own mirror through gop_mode_type. The pointer
// QueryMode returns is 'D': it is handed on without a copy and so has to lie below 4 GiB already.
const record_type gop_type{"GraphicsOutput", 16,
                           {M(efi_graphics_output_protocol, QueryMode, 0, "swnD"),
                            M(efi_graphics_output_protocol, SetMode, 4, "sw"),
                            member{member::record, offsetof(efi_graphics_output_protocol, Mode), 12,
                                   nullptr, nullptr, &gop_mode_type}}};
const record_type uga_type{"UgaDraw", 12,
                           {M(efi_uga_draw_protocol, GetMode, 0, "sdddd"),
                            M(efi_uga_draw_protocol, SetMode, 4, "swwww")}};
const record_type apple_type{"AppleProperties", 20,
                             {F(native, apple_properties_protocol, Version, 0),
                              M(apple_properties_protocol, GetAllProperties, 16, "sdd")}};
// A protocol whose presence alone counts.
const record_type opaque_type{"Opaque", 8, {}};
#undef M
#undef MX
#undef F

struct guid_type {
  const efi_guid* guid;
  const record_type* type;
};
// A GUID without a row here still yields a mirror, but an opaque one with no method tokens. A new
// protocol whose methods are to be called needs a record type and a row.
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

// Going through memcpy means the offset needs no particular alignment and the record's C++ type
// does not matter.
template <typename T>
T load(const void* p, size_t offset) {
  T v;
  memcpy(&v, static_cast<const uint8_t*>(p) + offset, sizeof v);
  return v;
}
// The type of v decides how many bytes are written. Callers cast or name uint32_t for four-byte
// members; an eight-byte value there would overwrite the member that follows.
template <typename T>
void store(void* p, size_t offset, T v) {
  memcpy(static_cast<uint8_t*>(p) + offset, &v, sizeof v);
}

// The words arrive as 64-bit values so that call64() can notice upper halves the caller should
// have cut off. Without a view the call ends as a halted machine.
uint32_t double_call(uint32_t function, const uint64_t (&args)[8]) {
  if (current_view == nullptr) throw arch::halted{};
  return current_view->call(function, args);
}

}  // namespace

ia32_view::ia32_view(firmware& fw) : fw_(fw) {
  // Below the arenas of the simulated memory (from 0x40000000 up).
  void* want = reinterpret_cast<void*>(region_base);
  // With MAP_FIXED_NOREPLACE an occupied range is refused instead of replaced. A kernel that does
  // not know the flag may return another address, so comparing with `want` covers both cases. The
  // fixed address also means that a second view cannot be built while one is alive.
  void* p = mmap(want, region_bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p != want) {
    fprintf(stderr, "simulated firmware: no memory below 4 GiB for the IA32 records\n");
    abort();
  }
  region_ = static_cast<uint8_t*>(p);
  // Both blocks must exist before sync_system_table() below, which writes into them.
  st32_ = low_alloc(system_table_bytes);
  config32_ = low_alloc(64 * config_entry_bytes);
  current_view = this;
  arch::host().firmware32_call = double_call;
  sync_system_table();
}

ia32_view::~ia32_view() {
  // The hook in arch::host() stays installed; clearing this pointer is what makes a later call
  // throw instead of reaching a destroyed view.
  if (current_view == this) current_view = nullptr;
  munmap(region_, region_bytes);
}

uint8_t* ia32_view::low_alloc(uint64_t bytes) {
  // Rounds up to 16 bytes, so blocks stay aligned for UINT64 members: 20 becomes 32. Blocks are
  // never given back one by one; the whole region goes with the view.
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

uint32_t ia32_view::low(const void* p, const char* what) {
  uint64_t v = reinterpret_cast<uintptr_t>(p);
  // The fault is recorded and the truncated value still returned, so the run goes on and the test
  // finds the message in `faults`.
  if (v >> 32) faults.push_back(std::string(what) + " lies above 4 GiB");
  return static_cast<uint32_t>(v);
}

uint32_t ia32_view::system_table() {
  // Picks up changes made to the 64-bit tables since the last sync.
  sync();
  return low(st32_, "the system table");
}

uint32_t ia32_view::image_handle() { return handle32(fw_.image_handle64()); }

uint32_t ia32_view::handle32(efi_handle handle) {
  if (handle == nullptr) return 0;
  auto it = handles_.find(handle);
  if (it != handles_.end()) return it->second;
  // The maps are filled together and never shrink, so size() + 1 is a fresh number and a handle
  // keeps its token for the life of the view.
  uint32_t token = handle_token_base + 16 * static_cast<uint32_t>(handles_.size() + 1);
  handles_[handle] = token;
  handle_back_[token] = handle;
  return token;
}

efi_handle ia32_view::handle64(uint32_t handle) const {
  auto it = handle_back_.find(handle);
  if (it != handle_back_.end()) return it->second;
  // A value that is no token goes through unchanged, so the service sees the wrong handle the
  // caller passed; 0 becomes null.
  return reinterpret_cast<efi_handle>(static_cast<uintptr_t>(handle));
}

const record_type* ia32_view::type_of(const efi_guid& guid) const {
  for (const guid_type& g : guid_types)
    if (memcmp(g.guid, &guid, sizeof guid) == 0) return g.type;
  return nullptr;
}

uint32_t ia32_view::mirror(const void* record64, const record_type* type) {
  if (record64 == nullptr) return 0;
  auto it = by_record_.find(record64);
  // A record keeps the type of its first mirroring; a different `type` on a later request is
  // ignored.
  if (it != by_record_.end()) return low(mirrors_[it->second].record32, "a record");
  if (type == nullptr) type = &opaque_type;
  mirror_entry e{record64, type, low_alloc(type->size32), {}, {}};
  for (const member& m : type->members) {
    if (m.kind != member::method) continue;
    // The pointer to the member stays valid because the record types are constants of static
    // lifetime. The entry is pushed before its token is computed, so the token's number is its
    // index plus one.
    methods_.push_back({record64, &m});
    store<uint32_t>(e.record32, m.offset32,
                    method_token_base + 16 * static_cast<uint32_t>(methods_.size()));
  }
  mirrors_.push_back(std::move(e));
  mirror_entry& made = mirrors_.back();
  // The record is registered before sync_one() runs, because that can call mirror() for records it
  // points to. A pointer leading back here then finds this mirror and does not recurse without
  // end.
  by_record_[record64] = mirrors_.size() - 1;
  by_mirror_[low(made.record32, "a record")] = mirrors_.size() - 1;
  sync_one(made);
  return low(made.record32, "a record");
}

const void* ia32_view::original(uint32_t mirror32) const {
  // A closed file has been removed from by_mirror_, so a call on its old address gives null and is
  // reported by call64().
  auto it = by_mirror_.find(mirror32);
  return it == by_mirror_.end() ? nullptr : mirrors_[it->second].record64;
}

void ia32_view::sync_one(mirror_entry& e) {
  for (const member& m : e.type->members) {
    switch (m.kind) {
      case member::method: break;  // tokens stay; the call reads the 64-bit member
      case member::u32: store(e.record32, m.offset32, load<uint32_t>(e.record64, m.offset64)); break;
      case member::u64: store(e.record32, m.offset32, load<uint64_t>(e.record64, m.offset64)); break;
      case member::native: {
        uint64_t v = load<uint64_t>(e.record64, m.offset64);
        if (v >> 32) faults.push_back(std::string(e.type->name) + ": a native field above 32 bits");
        store(e.record32, m.offset32, static_cast<uint32_t>(v));
        break;
      }
      case member::handle:
        store(e.record32, m.offset32, handle32(load<efi_handle>(e.record64, m.offset64)));
        break;
      case member::record:
        // May append to mirrors_. The reference `e` survives that because push_back on a deque
        // does not move existing elements.
        store(e.record32, m.offset32, mirror(load<const void*>(e.record64, m.offset64), m.type));
        break;
      case member::copy: {
        const void* p = load<const void*>(e.record64, m.offset64);
        uint64_t v = reinterpret_cast<uintptr_t>(p);
        // Null or an address that already fits is stored as it is, and the caller then sees the
        // original bytes.
        if (p == nullptr || v >> 32 == 0) {
          store(e.record32, m.offset32, static_cast<uint32_t>(v));
          break;
        }
        uint64_t n = m.bytes(e.record64);
        size_t slot = 0;
        while (slot < e.copies.size() && e.copies[slot].first != m.offset32) ++slot;
        // A buffer is reused while it is large enough, so the address the caller may have kept
        // stays the same. When the data outgrows it, a new block replaces it; copies and
        // copy_sizes are indexed in step.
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
  // The table header has the same 24 bytes in both widths, so it is copied whole; the four-byte
  // members start right behind it at 0x18.
  memcpy(st32_, &st->Hdr, sizeof st->Hdr);
  if (st->FirmwareVendor) {
    size_t n = 0;
    while (st->FirmwareVendor[n]) ++n;
    // Room for the vendor grows only; a longer one gets a new block.
    static_assert(sizeof(char16_t) == sizeof(char16));
    // The first block holds 256 characters, so names of up to 255 plus the terminator reuse it at
    // every sync.
    if (vendor32_ == nullptr || n >= 256) vendor32_ = reinterpret_cast<char16_t*>(low_alloc(2 * (n + 1 > 256 ? n + 1 : 256)));
    memcpy(vendor32_, st->FirmwareVendor, 2 * (n + 1));
    store<uint32_t>(st32_, st_vendor, low(vendor32_, "the vendor"));
  } else {
    store<uint32_t>(st32_, st_vendor, 0);
  }
  store<uint32_t>(st32_, st_con_in, mirror(st->ConIn, &con_in_type));
  store<uint32_t>(st32_, st_con_out, mirror(st->ConOut, &con_out_type));
  store<uint32_t>(st32_, st_runtime, mirror(st->RuntimeServices, &runtime_type));
  store<uint32_t>(st32_, st_boot, mirror(st->BootServices, &boot_type));
  // The count as given; a count the model cannot back is copied without entries.
  uint64_t count = st->NumberOfTableEntries;
  // config32_ has room for 64 entries. With a count of 65 no entry is copied, the count is still
  // written as 65, and a fault is added; counts from 0x80000000 up go through without that fault,
  // cut to their low 32 bits.
  uint64_t entries = count <= 64 ? count : 0;
  if (count > 64 && count < 0x80000000u) faults.push_back("more than 64 configuration tables");
  for (uint64_t i = 0; i < entries; ++i) {
    const efi_configuration_table& t = st->ConfigurationTable[i];
    uint8_t* entry = config32_ + config_entry_bytes * i;
    memcpy(entry, &t.VendorGuid, sizeof t.VendorGuid);
    // Of the tables the stub reads, only the DXE services have methods.
    const record_type* type =
        memcmp(&t.VendorGuid, &dxe_services_table_guid, sizeof t.VendorGuid) == 0 ? &dxe_type
                                                                                 : nullptr;
    // The pointer follows the 16-byte GUID. A table without a record type is handed over by its
    // own address, which must therefore be below 4 GiB.
    store<uint32_t>(entry, 16,
                    type ? mirror(t.VendorTable, type) : low(t.VendorTable, "a configuration table"));
  }
  store<uint32_t>(st32_, st_table_count, static_cast<uint32_t>(count));
  store<uint32_t>(st32_, st_tables, low(config32_, "the configuration table"));
}

void ia32_view::sync() {
  sync_system_table();
  // Loops by index because sync_one() can add mirrors, which would invalidate deque iterators.
  // Closed entries are skipped: their 64-bit record has been freed.
  for (size_t i = 0; i < mirrors_.size(); ++i)
    if (!mirrors_[i].closed) sync_one(mirrors_[i]);
}

uint32_t ia32_view::call(uint32_t function, const uint64_t (&args)[8]) {
  if (!synced_) sync();
  // 0xf0000020 gives index 2, which is methods_[1]. A value below the base wraps around here, but
  // the next test rejects it before the index is used.
  uint32_t index = (function - method_token_base) / 16;
  if (function < method_token_base + 16 || (function - method_token_base) % 16 != 0 ||
      index > methods_.size()) {
    faults.push_back("call to a function address no record holds: " + std::to_string(function));
    return EFI32_UNSUPPORTED;
  }
  // A copy, because growth of the methods_ vector during the call would leave a reference
  // dangling.
  const method_entry me = methods_[index - 1];  // the call may add methods
  uint64_t result = call64(me, args);
  // A closed file's record is freed: its mirror follows it.
  if (strcmp(me.m->name, "Close") == 0) {
    auto it = by_record_.find(me.record64);
    if (it != by_record_.end()) {
      // This has to happen before sync() below, which would otherwise read the deleted file. The
      // entry stays in the deque so that indices held in the maps remain right, and erasing the
      // record's key lets a new file at the same address get a mirror of its own.
      mirrors_[it->second].closed = true;
      by_mirror_.erase(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mirrors_[it->second].record32)));
      by_record_.erase(it);
    }
  }
  sync();
  // For a status, the two halves are merged: 0x800000000000000E becomes 0x0000000E | 0x80000000 =
  // 0x8000000E. Folding an address that way would spoil it, hence the early return.
  if (me.m->shape[0] == '=') return low(reinterpret_cast<void*>(result), "a returned pointer");
  // A 64-bit status in its 32-bit form: the error bit 63 lands in bit 31.
  return static_cast<uint32_t>(result) | static_cast<uint32_t>(result >> 32);
}

uint64_t ia32_view::call64(const method_entry& me, const uint64_t (&args)[8]) {
  const char* shape = me.m->shape;
  if (*shape == '=') ++shape;
  std::string name = me.m->name;
  // The function is read from the 64-bit record at call time, so a method replaced in the model
  // takes effect although its token stays the same.
  void* fn = load<void*>(me.record64, me.m->offset64);
  if (fn == nullptr) {
    faults.push_back(name + ": a method of 0 was called");
    return EFI_UNSUPPORTED;
  }
  // A wide word is only reported; the decoding below goes on with its low 32 bits, as a 32-bit
  // callee would.
  for (int i = 0; i < 8; ++i)
    if (args[i] >> 32) faults.push_back(name + ": argument word " + std::to_string(i) +
                                        " was not truncated to 32 bits");

  uint64_t v[8] = {};
  uint64_t temps[8] = {};
  std::vector<std::function<void()>> after;
  std::vector<uint64_t> handle_buffer;
  std::vector<uint64_t> events;
  const efi_guid* guid = nullptr;
  int word = 0, n = 0, last_uintn = -1;
  // `word` counts words taken and `n` counts arguments; they drift apart after a 'q', which takes
  // two words for one argument.
  auto next = [&]() -> uint32_t { return word < 8 ? static_cast<uint32_t>(args[word++]) : 0; };
  auto at = [](uint32_t p) { return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(p)); };
  for (const char* k = shape; *k; ++k, ++n) {
    uint32_t a = next();
    switch (*k) {
      case 'w': case 'd': v[n] = a; break;
      case 'g': v[n] = a; guid = reinterpret_cast<const efi_guid*>(at(a)); break;
      case 'q': v[n] = a | (uint64_t{next()} << 32); break;
      case 's':
        v[n] = reinterpret_cast<uintptr_t>(original(a));
        if (v[n] == 0) faults.push_back(name + ": called on a record that is no mirror");
        break;
      case 'h': v[n] = reinterpret_cast<uintptr_t>(handle64(a)); break;
      case 'n': case 'P': {
        // A null pointer stays null for the service, and no write-back is queued.
        if (a == 0) break;
        temps[n] = load<uint32_t>(at(a), 0);
        v[n] = reinterpret_cast<uintptr_t>(&temps[n]);
        if (*k == 'n') last_uintn = n;
        const int slot = n;
        // Captures `slot` by value because `n` moves on, and temps by reference because the
        // service fills it later.
        after.push_back([this, &temps, slot, a, at, name] {
          if (temps[slot] >> 32) faults.push_back(name + ": a UINTN result above 32 bits");
          store(at(a), 0, static_cast<uint32_t>(temps[slot]));
        });
        break;
      }
      case 'D': case 'R': case 'F': case 'H': {
        if (a == 0) break;
        v[n] = reinterpret_cast<uintptr_t>(&temps[n]);
        const int slot = n;
        const char kind = *k;
        // The 'g' letter must come before 'R' in a shape, or the type is unknown and the result is
        // mirrored as opaque. A service that fails without writing leaves 0 in temps, so the
        // caller receives 0.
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
        static thread_local gcd_memory_space_descriptor d64;
        // The descriptor has static storage and outlives the call, so it is cleared to keep an
        // earlier answer from showing through.
        d64 = {};
        v[n] = reinterpret_cast<uintptr_t>(&d64);
        after.push_back([this, a, at] {
          uint8_t* d = at(a);
          memset(d, 0, gcd_bytes);
          store<uint64_t>(d, gcd_base, d64.BaseAddress);
          store<uint64_t>(d, gcd_length, d64.Length);
          store<uint64_t>(d, gcd_capabilities, d64.Capabilities);
          store<uint64_t>(d, gcd_attributes, d64.Attributes);
          store<uint32_t>(d, gcd_type, d64.GcdMemoryType);
          store<uint32_t>(d, gcd_image, handle32(d64.ImageHandle));
          store<uint32_t>(d, gcd_device, handle32(d64.DeviceHandle));
        });
        break;
      }
      case 'V': {
        // The count is the argument just decoded, so 'V' has to follow its 'w' directly.
        uint64_t count = n > 0 ? v[n - 1] : 0;
        for (uint64_t i = 0; i < count && i < 8; ++i)
          events.push_back(reinterpret_cast<uintptr_t>(handle64(load<uint32_t>(at(a), 4 * i))));
        v[n] = reinterpret_cast<uintptr_t>(events.data());
        break;
      }
      case 'L': {
        if (a == 0 || last_uintn < 0) break;
        // The 64-bit service writes eight-byte handles: give it room for as
        // many as the four-byte buffer holds, then narrow them.
        uint64_t room = temps[last_uintn] / 4;
        handle_buffer.assign(room ? room : 1, 0);
        temps[last_uintn] = room * 8;
        v[n] = reinterpret_cast<uintptr_t>(handle_buffer.data());
        const int size_slot = last_uintn;
        // Placed first so that it runs before the 'n' step stores the size. A 16-byte buffer holds
        // 4 handles and is offered as 32 bytes; if the service reports 24, three tokens are
        // written and the size becomes 12.
        after.insert(after.begin(), [this, &temps, &handle_buffer, size_slot, a, at] {
          uint64_t count = temps[size_slot] / 8;
          for (uint64_t i = 0; i < count && i < handle_buffer.size(); ++i)
            store(at(a), 4 * i, handle32(reinterpret_cast<void*>(handle_buffer[i])));
          temps[size_slot] = count * 4;
        });
        break;
      }
      default:
        fprintf(stderr, "simulated firmware: bad argument kind %c\n", *k);
        abort();
    }
  }
  // Without a buffer the size still counts native handles.
  if (strchr(shape, 'L') && last_uintn >= 0 && handle_buffer.empty()) {
    const int size_slot = last_uintn;
    // A size query that returns 24 bytes for three native handles is reported as 12, the space
    // three tokens need.
    after.insert(after.begin(), [&temps, size_slot] { temps[size_slot] = temps[size_slot] / 8 * 4; });
  }

  using fn8 = uint64_t(efiapi*)(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, uint64_t,
                                uint64_t, uint64_t);
  // One signature serves every method: under this calling convention the callee ignores arguments
  // it does not declare, and the caller cleans up the stack.
  uint64_t result = reinterpret_cast<fn8>(fn)(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  // The steps refer to temps and handle_buffer by reference, so they must run before this function
  // returns.
  for (auto& f : after) f();
  return result;
}

}  // namespace simfw
