// Both firmware widths behind one call per service (see services.h).
#include "boot/firmware/services.h"

#include "boot/firmware/stub_state.h"

using namespace uefi;

namespace efi {
namespace {

namespace x32 = uefi::ia32;

// Picks between two call paths on the global firmware width. On 64-bit firmware each wrapper loads
// a typed function pointer from the table or protocol record and calls it directly; on 32-bit
// firmware it reads a four-byte address from the ia32 record and goes through the thunk with
// arguments cut into 32-bit words. A missing service yields EFI_UNSUPPORTED on both paths, or null
// where a pointer is returned. Native-width results have their upper halves cleared before a
// 32-bit call, so callers can use 64-bit variables throughout. The system table pointer and the
// width must be set before anything here is used.
inline bool wide() { return firmware_is_64bit != 0; }

// A pointer or handle as an argument word; the thunk truncates it, and
// everything handed to 32-bit firmware lies below 4 GiB.
inline uint64_t w(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// A 64-bit argument takes two words of a 32-bit call, low half first: 0x123456000 goes as
// 0x23456000, then 0x1.
inline uint64_t lo(uint64_t v) { return v & 0xffffffffu; }
inline uint64_t hi(uint64_t v) { return v >> 32; }
// Zero-extends a 32-bit firmware address, so 0x80001000 stays below 4 GiB instead of being
// sign-extended. Address 0 becomes null.
template <typename T>
inline T* ptr(uint32_t address) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// The firmware writes only the low four bytes of a native-width result.
inline void clear_upper(uint64_t* v) {
  // Must run before the call. If the variable held 0x500000000 and the firmware stored 0x20, it
  // would otherwise read back as 0x500000020. The low half survives, since it may be an input such
  // as a buffer size; null is accepted for optional arguments.
  if (v) *v &= 0xffffffffu;
}
inline void clear_upper(void** p) {
  if (p) *p = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(*p) & 0xffffffffu);
}

// Calls a 32-bit service with up to eight argument words; the unused ones go as 0. Each 64-bit
// parameter uses up two of the eight.
efi_status call32(uint32_t fn, uint64_t a0 = 0, uint64_t a1 = 0, uint64_t a2 = 0,
                  uint64_t a3 = 0, uint64_t a4 = 0, uint64_t a5 = 0, uint64_t a6 = 0,
                  uint64_t a7 = 0) {
  // Address 0 comes from a null record or an empty member, and must not be jumped to.
  if (fn == 0) return EFI_UNSUPPORTED;
  // A 32-bit error has its flag in bit 31, so it has to be converted before it can match the
  // 64-bit EFI_ constants.
  return status_from32(firmware32_call_thunk(fn, a0, a1, a2, a3, a4, a5, a6, a7));
}

// A member of a record, read at its offset.
template <typename T>
inline T field(const void* record, size_t offset) {
  // Copying the bytes avoids assuming anything about the record's alignment or declared type.
  T v;
  __builtin_memcpy(&v, static_cast<const uint8_t*>(record) + offset, sizeof v);
  return v;
}
// A null record gives 0, which call32 turns into EFI_UNSUPPORTED, so wrappers need no null check
// of their own on this path.
inline uint32_t method32(const void* record, size_t offset) {
  return record ? field<uint32_t>(record, offset) : 0;
}
template <typename F>
inline F method64(const void* record, size_t offset) {
  // The null result is what each wrapper's "f ?" test catches.
  return record ? field<F>(record, offset) : nullptr;
}

const efi_system_table* st64() { return firmware_system_table; }
// The same address as st64, read with the 32-bit layout; use it only when wide() is false.
const x32::efi_system_table* st32() {
  return reinterpret_cast<const x32::efi_system_table*>(firmware_system_table);
}
// Passes null on when the system table or its member is null, so that method64 can report the
// service as missing.
const efi_boot_services* bs64() { return st64() ? st64()->BootServices : nullptr; }
const x32::efi_boot_services* bs32() {
  // The member is a 32-bit address, so it is widened before use; a zero member ends up as null.
  return st32() ? ptr<const x32::efi_boot_services>(st32()->BootServices) : nullptr;
}
const efi_runtime_services* rt64() { return st64() ? st64()->RuntimeServices : nullptr; }
const x32::efi_runtime_services* rt32() {
  return st32() ? ptr<const x32::efi_runtime_services>(st32()->RuntimeServices) : nullptr;
}

// A boot service: the direct call on 64-bit firmware, else the thunk.
#define BOOT64(member) method64<decltype(efi_boot_services::member)>( \
    bs64(), offsetof(efi_boot_services, member))
// Offsets must come from the ia32 record: function pointers there are four bytes, so members sit
// at other offsets than in the 64-bit table.
#define BOOT32(member) method32(bs32(), offsetof(x32::efi_boot_services, member))
// Runtime services live in a separate table, so these two go through rt64 and rt32; otherwise they
// match the boot service pair.
#define RUNTIME64(member) method64<decltype(efi_runtime_services::member)>( \
    rt64(), offsetof(efi_runtime_services, member))
#define RUNTIME32(member) method32(rt32(), offsetof(x32::efi_runtime_services, member))
// A protocol member given in both records, typed as F on 64-bit firmware.
#define METHOD64(F, rec, member) method64<F>(self, offsetof(rec, member))
// Both protocol macros read a variable called self, so a wrapper using them must give its protocol
// parameter that name.
#define METHOD32(rec, member) method32(self, offsetof(x32::rec, member))

}  // namespace

// --- system table --------------------------------------------------------------
uint64_t system_table_signature() { return firmware_system_table->Hdr.Signature; }
uint32_t system_table_revision() { return firmware_system_table->Hdr.Revision; }
const char16* firmware_vendor() {
  return wide() ? st64()->FirmwareVendor : ptr<const char16>(st32()->FirmwareVendor);
}
// Returned untyped because the record behind it depends on the width; the console wrappers below
// choose the layout again.
void* console_in() { return wide() ? static_cast<void*>(st64()->ConIn) : ptr<void>(st32()->ConIn); }
void* console_out() {
  return wide() ? static_cast<void*>(st64()->ConOut) : ptr<void>(st32()->ConOut);
}
uint32_t config_table_count() {
  return wide() ? static_cast<uint32_t>(st64()->NumberOfTableEntries)
                : st32()->NumberOfTableEntries;
}
// The index must be below config_table_count(); it is not checked. The entry type sets the stride:
// a GUID plus a pointer is 24 bytes on 64-bit firmware and 20 on 32-bit, so entry 2 lies at byte
// 48 or 40.
const efi_guid* config_table_guid(uint32_t i) {
  if (wide()) return &st64()->ConfigurationTable[i].VendorGuid;
  return &ptr<const x32::efi_configuration_table>(st32()->ConfigurationTable)[i].VendorGuid;
}
void* config_table_pointer(uint32_t i) {
  if (wide()) return st64()->ConfigurationTable[i].VendorTable;
  return ptr<void>(ptr<const x32::efi_configuration_table>(st32()->ConfigurationTable)[i].VendorTable);
}

// --- boot services ---------------------------------------------------------------
efi_status allocate_pages(uint32_t kind, uint32_t memory_type, uint64_t pages, uint64_t* address) {
  // The address is read as well as written for some allocation kinds, so its upper half is not
  // cleared on either path.
  if (wide()) {
    auto f = BOOT64(AllocatePages);
    return f ? f(kind, memory_type, pages, address) : EFI_UNSUPPORTED;
  }
  // EFI_PHYSICAL_ADDRESS is eight bytes on both widths.
  return call32(BOOT32(AllocatePages), kind, memory_type, pages, w(address));
}

efi_status free_pages(uint64_t address, uint64_t pages) {
  if (wide()) {
    auto f = BOOT64(FreePages);
    return f ? f(address, pages) : EFI_UNSUPPORTED;
  }
  // The address is a 64-bit value passed directly, so it takes two words; the page count has
  // native width and takes one.
  return call32(BOOT32(FreePages), lo(address), hi(address), pages);
}

efi_status get_memory_map(uint64_t* map_size, void* map, uint64_t* map_key,
                          uint64_t* descriptor_size, uint32_t* descriptor_version) {
  auto* descriptors = static_cast<firmware_memory_descriptor*>(map);
  if (wide()) {
    auto f = BOOT64(GetMemoryMap);
    return f ? f(map_size, descriptors, map_key, descriptor_size, descriptor_version)
             : EFI_UNSUPPORTED;
  }
  // Size, key and descriptor size have native width and get only four bytes written. The version
  // is 32 bits on both widths and needs no clearing.
  clear_upper(map_size);
  clear_upper(map_key);
  clear_upper(descriptor_size);
  return call32(BOOT32(GetMemoryMap), w(map_size), w(map), w(map_key), w(descriptor_size),
                w(descriptor_version));
}

// The 32-bit path nulls the result first, so both a failed call and a four-byte write leave a
// clean pointer. The 64-bit path leaves the variable to the firmware, so callers should initialise
// it.
efi_status allocate_pool(uint32_t pool_type, uint64_t size, void** buffer) {
  if (wide()) {
    auto f = BOOT64(AllocatePool);
    return f ? f(pool_type, size, buffer) : EFI_UNSUPPORTED;
  }
  *buffer = nullptr;
  return call32(BOOT32(AllocatePool), pool_type, size, w(buffer));
}

efi_status free_pool(void* buffer) {
  if (wide()) {
    auto f = BOOT64(FreePool);
    return f ? f(buffer) : EFI_UNSUPPORTED;
  }
  return call32(BOOT32(FreePool), w(buffer));
}

// The event has no notify function, so it can only be waited for or checked: arm it with
// set_timer, pass it to wait_for_event and release it with close_event.
efi_status create_timer_event(efi_event* event) {
  if (wide()) {
    auto f = BOOT64(CreateEvent);
    return f ? f(EVT_TIMER, 0, nullptr, nullptr, event) : EFI_UNSUPPORTED;
  }
  *event = nullptr;
  return call32(BOOT32(CreateEvent), EVT_TIMER, 0, 0, 0, w(event));
}

efi_status set_timer(efi_event event, uint32_t type, uint64_t trigger_time) {
  if (wide()) {
    auto f = BOOT64(SetTimer);
    return f ? f(event, type, trigger_time) : EFI_UNSUPPORTED;
  }
  // The trigger time is 64 bits on both widths, hence two words; four words are passed in all.
  return call32(BOOT32(SetTimer), w(event), type, lo(trigger_time), hi(trigger_time));
}

efi_status wait_for_event(uint64_t count, const efi_event* events, uint64_t* index) {
  if (wide()) {
    auto f = BOOT64(WaitForEvent);
    return f ? f(count, const_cast<efi_event*>(events), index) : EFI_UNSUPPORTED;
  }
  // 32-bit firmware expects an array of four-byte handles, so the events are copied into one. The
  // count is checked before the copy because the array holds four; the limit applies to this path
  // alone.
  uint32_t narrow[4];
  if (count > 4) return EFI_INVALID_PARAMETER;
  for (uint64_t i = 0; i < count; ++i) narrow[i] = static_cast<uint32_t>(w(events[i]));
  clear_upper(index);
  return call32(BOOT32(WaitForEvent), count, w(narrow), w(index));
}

efi_status close_event(efi_event event) {
  if (wide()) {
    auto f = BOOT64(CloseEvent);
    return f ? f(event) : EFI_UNSUPPORTED;
  }
  return call32(BOOT32(CloseEvent), w(event));
}

// As with allocate_pool, the result is nulled beforehand only on the 32-bit path, so callers that
// test it after a failure must start it as null.
efi_status handle_protocol(efi_handle handle, const efi_guid* protocol, void** interface) {
  if (wide()) {
    auto f = BOOT64(HandleProtocol);
    return f ? f(handle, protocol, interface) : EFI_UNSUPPORTED;
  }
  *interface = nullptr;
  return call32(BOOT32(HandleProtocol), w(handle), w(protocol), w(interface));
}

efi_status locate_handle(uint32_t search_type, const efi_guid* protocol, uint64_t* buffer_size,
                         void* buffer) {
  if (wide()) {
    auto f = BOOT64(LocateHandle);
    return f ? f(search_type, protocol, nullptr, buffer_size, static_cast<efi_handle*>(buffer))
             : EFI_UNSUPPORTED;
  }
  // The size goes in as the buffer's capacity and comes back as the bytes needed or used. Those
  // bytes hold four-byte handles on this path, so the result must be read through handle_at.
  clear_upper(buffer_size);
  return call32(BOOT32(LocateHandle), search_type, w(protocol), 0, w(buffer_size), w(buffer));
}

// Reads a list filled by locate_handle. Handle 3 lies at byte 24 on 64-bit firmware and byte 12 on
// 32-bit; the index is not checked.
efi_handle handle_at(const void* buffer, uint64_t index) {
  if (wide()) return static_cast<const efi_handle*>(buffer)[index];
  return ptr<void>(static_cast<const uint32_t*>(buffer)[index]);
}

efi_status locate_device_path(const efi_guid* protocol, efi_device_path_node** device_path,
                              efi_handle* device) {
  if (wide()) {
    auto f = BOOT64(LocateDevicePath);
    return f ? f(protocol, device_path, device) : EFI_UNSUPPORTED;
  }
  // The path pointer is both input and output, so only its upper half is cleared; nulling it like
  // the device handle would lose the path to search for.
  clear_upper(reinterpret_cast<void**>(device_path));
  *device = nullptr;
  return call32(BOOT32(LocateDevicePath), w(protocol), w(device_path), w(device));
}

// The firmware stores the table's address, not a copy, so the memory must stay valid after this
// returns successfully.
efi_status install_configuration_table(const efi_guid* guid, void* table) {
  if (wide()) {
    auto f = BOOT64(InstallConfigurationTable);
    return f ? f(guid, table) : EFI_UNSUPPORTED;
  }
  return call32(BOOT32(InstallConfigurationTable), w(guid), w(table));
}

efi_status exit(efi_handle image, efi_status status) {
  if (wide()) {
    auto f = BOOT64(Exit);
    return f ? f(image, status, 0, nullptr) : EFI_UNSUPPORTED;
  }
  // A 64-bit error status has its flag in bit 63, which plain truncation would lose:
  // 0x8000000000000003 would arrive as 3. Hence the conversion.
  return call32(BOOT32(Exit), w(image), status_to32(status), 0, 0);
}

// The key must come from the latest get_memory_map, since a change to the map makes it stale.
// After success the boot service wrappers above must no longer be called.
efi_status exit_boot_services(efi_handle image, uint64_t map_key) {
  if (wide()) {
    auto f = BOOT64(ExitBootServices);
    return f ? f(image, map_key) : EFI_UNSUPPORTED;
  }
  return call32(BOOT32(ExitBootServices), w(image), map_key);
}

efi_status stall(uint64_t microseconds) {
  if (wide()) {
    auto f = BOOT64(Stall);
    return f ? f(microseconds) : EFI_UNSUPPORTED;
  }
  // The delay has native width, so on this path it must stay below 2^32 microseconds, about 71
  // minutes.
  return call32(BOOT32(Stall), microseconds);
}

// Null for the driver and the child disconnects every driver from the controller, not one chosen
// driver.
efi_status disconnect_controller(efi_handle controller) {
  if (wide()) {
    auto f = BOOT64(DisconnectController);
    return f ? f(controller, nullptr, nullptr) : EFI_UNSUPPORTED;
  }
  return call32(BOOT32(DisconnectController), w(controller), 0, 0);
}

// Returns the first match in the system, without a handle. As in handle_protocol, only the 32-bit
// path nulls the result first.
efi_status locate_protocol(const efi_guid* protocol, void** interface) {
  if (wide()) {
    auto f = BOOT64(LocateProtocol);
    return f ? f(protocol, nullptr, interface) : EFI_UNSUPPORTED;
  }
  *interface = nullptr;
  return call32(BOOT32(LocateProtocol), w(protocol), 0, w(interface));
}

// --- runtime services ------------------------------------------------------------
efi_status get_variable(const char16* name, const efi_guid* vendor, uint32_t* attributes,
                        uint64_t* data_size, void* data) {
  if (wide()) {
    auto f = RUNTIME64(GetVariable);
    return f ? f(name, vendor, attributes, data_size, data) : EFI_UNSUPPORTED;
  }
  // The size is the buffer's capacity on entry and the variable's length on return. Attributes are
  // 32 bits on both widths and may be null, which is passed as 0.
  clear_upper(data_size);
  return call32(RUNTIME32(GetVariable), w(name), w(vendor), w(attributes), w(data_size), w(data));
}

// A size of 0 deletes the variable, which is how gather_boot_seed uses it up.
efi_status set_variable(const char16* name, const efi_guid* vendor, uint32_t attributes,
                        uint64_t data_size, const void* data) {
  if (wide()) {
    auto f = RUNTIME64(SetVariable);
    return f ? f(name, vendor, attributes, data_size, data) : EFI_UNSUPPORTED;
  }
  return call32(RUNTIME32(SetVariable), w(name), w(vendor), attributes, data_size, w(data));
}

// --- consoles ----------------------------------------------------------------------
efi_status output_string(void* self, const char16* text) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_simple_text_output_protocol::OutputString),
                      efi_simple_text_output_protocol, OutputString);
    return f ? f(static_cast<efi_simple_text_output_protocol*>(self), text) : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_simple_text_output_protocol, OutputString), w(self), w(text));
}

efi_status read_key_stroke(void* self, efi_input_key* key) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_simple_text_input_protocol::ReadKeyStroke),
                      efi_simple_text_input_protocol, ReadKeyStroke);
    return f ? f(static_cast<efi_simple_text_input_protocol*>(self), key) : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_simple_text_input_protocol, ReadKeyStroke), w(self), w(key));
}

// The event belongs to the console protocol, so callers wait on it but do not close it. A missing
// console gives a null event.
efi_event wait_for_key_event(const void* in) {
  if (in == nullptr) return nullptr;
  if (wide()) return static_cast<const efi_simple_text_input_protocol*>(in)->WaitForKey;
  return ptr<void>(static_cast<const x32::efi_simple_text_input_protocol*>(in)->WaitForKey);
}

// --- Loaded Image ------------------------------------------------------------------
efi_handle loaded_image_device(const void* image) {
  if (wide()) return static_cast<const efi_loaded_image_protocol*>(image)->DeviceHandle;
  return ptr<void>(static_cast<const x32::efi_loaded_image_protocol*>(image)->DeviceHandle);
}
uint32_t loaded_image_options_size(const void* image) {
  if (wide()) return static_cast<const efi_loaded_image_protocol*>(image)->LoadOptionsSize;
  return static_cast<const x32::efi_loaded_image_protocol*>(image)->LoadOptionsSize;
}
const void* loaded_image_options(const void* image) {
  if (wide()) return static_cast<const efi_loaded_image_protocol*>(image)->LoadOptions;
  return ptr<void>(static_cast<const x32::efi_loaded_image_protocol*>(image)->LoadOptions);
}

// --- files and device paths ---------------------------------------------------------
efi_status open_volume(void* self, void** root) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_simple_file_system_protocol::OpenVolume),
                      efi_simple_file_system_protocol, OpenVolume);
    return f ? f(static_cast<efi_simple_file_system_protocol*>(self),
                 reinterpret_cast<efi_file_protocol**>(root))
             : EFI_UNSUPPORTED;
  }
  *root = nullptr;
  return call32(METHOD32(efi_simple_file_system_protocol, OpenVolume), w(self), w(root));
}

efi_status file_open(void* self, void** opened, const char16* name, uint64_t mode,
                     uint64_t attributes) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_file_protocol::Open), efi_file_protocol, Open);
    return f ? f(static_cast<efi_file_protocol*>(self), reinterpret_cast<efi_file_protocol**>(opened),
                 name, mode, attributes)
             : EFI_UNSUPPORTED;
  }
  *opened = nullptr;
  // Mode and attributes are 64 bits on both widths, so the call takes seven words: three pointers
  // and two pairs.
  return call32(METHOD32(efi_file_protocol, Open), w(self), w(opened), w(name), lo(mode), hi(mode),
                lo(attributes), hi(attributes));
}

// The file handle must not be used again after this call.
efi_status file_close(void* self) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_file_protocol::Close), efi_file_protocol, Close);
    return f ? f(static_cast<efi_file_protocol*>(self)) : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_file_protocol, Close), w(self));
}

efi_status file_read(void* self, uint64_t* size, void* buffer) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_file_protocol::Read), efi_file_protocol, Read);
    return f ? f(static_cast<efi_file_protocol*>(self), size, buffer) : EFI_UNSUPPORTED;
  }
  // On entry the size is the room in the buffer, on return the bytes read. It has native width, so
  // a request on this path must fit in 32 bits.
  clear_upper(size);
  return call32(METHOD32(efi_file_protocol, Read), w(self), w(size), w(buffer));
}

efi_status file_get_info(void* self, const efi_guid* type, uint64_t* size, void* buffer) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_file_protocol::GetInfo), efi_file_protocol, GetInfo);
    return f ? f(static_cast<efi_file_protocol*>(self), type, size, buffer) : EFI_UNSUPPORTED;
  }
  // Here too the size is capacity in and length out, so its low half has to survive the clearing.
  clear_upper(size);
  return call32(METHOD32(efi_file_protocol, GetInfo), w(self), w(type), w(size), w(buffer));
}

void* convert_text_to_device_path(const void* self, const char16* text) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_device_path_from_text_protocol::ConvertTextToDevicePath),
                      efi_device_path_from_text_protocol, ConvertTextToDevicePath);
    return f ? f(text) : nullptr;
  }
  // The thunk is called directly, because call32 would treat the result as a status, and an
  // address such as 0x80001000 has the bit that marks an error. That also means the empty-member
  // check of call32 is repeated here.
  uint32_t fn = METHOD32(efi_device_path_from_text_protocol, ConvertTextToDevicePath);
  if (fn == 0) return nullptr;
  // This member returns a pointer, not a status.
  return ptr<void>(firmware32_call_thunk(fn, w(text), 0, 0, 0, 0, 0, 0, 0));
}

efi_status load_file(void* self, void* path, uint8_t boot_policy, uint64_t* size, void* buffer) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_load_file2_protocol::LoadFile), efi_load_file2_protocol, LoadFile);
    return f ? f(static_cast<efi_load_file2_protocol*>(self),
                 static_cast<efi_device_path_node*>(path), boot_policy, size, buffer)
             : EFI_UNSUPPORTED;
  }
  // The size is the buffer's capacity on entry and the file's length on return.
  clear_upper(size);
  return call32(METHOD32(efi_load_file2_protocol, LoadFile), w(self), w(path), boot_policy, w(size),
                w(buffer));
}

// --- graphics --------------------------------------------------------------------------
efi_status gop_query_mode(void* self, uint32_t mode, uint64_t* info_size,
                          efi_graphics_output_mode_information** info) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_graphics_output_protocol::QueryMode),
                      efi_graphics_output_protocol, QueryMode);
    return f ? f(static_cast<efi_graphics_output_protocol*>(self), mode, info_size, info)
             : EFI_UNSUPPORTED;
  }
  clear_upper(info_size);
  *info = nullptr;
  return call32(METHOD32(efi_graphics_output_protocol, QueryMode), w(self), mode, w(info_size),
                w(info));
}

efi_status gop_set_mode(void* self, uint32_t mode) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_graphics_output_protocol::SetMode),
                      efi_graphics_output_protocol, SetMode);
    return f ? f(static_cast<efi_graphics_output_protocol*>(self), mode) : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_graphics_output_protocol, SetMode), w(self), mode);
}

// Copies the current mode into one width-independent view. The view is left untouched when this
// returns false, and its information pointer still refers to the firmware's own record, so fetch
// the view again after gop_set_mode.
bool gop_mode(const void* gop, gop_mode_view* view) {
  if (wide()) {
    const efi_graphics_output_protocol_mode* m =
        static_cast<const efi_graphics_output_protocol*>(gop)->Mode;
    if (m == nullptr) return false;
    *view = {m->MaxMode, m->Mode, m->Info, m->FrameBufferBase, m->FrameBufferSize};
    return true;
  }
  auto* m = ptr<const x32::efi_graphics_output_protocol_mode>(
      static_cast<const x32::efi_graphics_output_protocol*>(gop)->Mode);
  // The mode address is widened from 32 bits, so an absent mode shows up as null here just as on
  // the other path.
  if (m == nullptr) return false;
  *view = {m->MaxMode, m->Mode, ptr<const efi_graphics_output_mode_information>(m->Info),
           m->FrameBufferBase, m->FrameBufferSize};
  return true;
}

efi_status uga_get_mode(void* self, uint32_t* width, uint32_t* height, uint32_t* depth,
                        uint32_t* refresh) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_uga_draw_protocol::GetMode), efi_uga_draw_protocol, GetMode);
    return f ? f(static_cast<efi_uga_draw_protocol*>(self), width, height, depth, refresh)
             : EFI_UNSUPPORTED;
  }
  // All four results are 32 bits on both widths, so nothing has to be cleared first.
  return call32(METHOD32(efi_uga_draw_protocol, GetMode), w(self), w(width), w(height), w(depth),
                w(refresh));
}

// --- PCI I/O -------------------------------------------------------------------------------
efi_status pci_config_read(void* self, uint32_t width, uint32_t offset, uint64_t count,
                           void* buffer) {
  if (wide()) {
    // The 64-bit record nests the configuration accessors, so the offset is a sum of two; the ia32
    // record has a direct PciRead member. The count is in units of the given width, not bytes.
    auto f = method64<efi_pci_io_config_access_fn>(
        self, offsetof(efi_pci_io_protocol, Pci) + offsetof(efi_pci_io_access, Read));
    return f ? f(static_cast<efi_pci_io_protocol*>(self), width, offset, count, buffer)
             : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_pci_io_protocol, PciRead), w(self), width, offset, count, w(buffer));
}

// Same layout and argument rules as pci_config_read, with the Write accessor instead.
efi_status pci_config_write(void* self, uint32_t width, uint32_t offset, uint64_t count,
                            void* buffer) {
  if (wide()) {
    auto f = method64<efi_pci_io_config_access_fn>(
        self, offsetof(efi_pci_io_protocol, Pci) + offsetof(efi_pci_io_access, Write));
    return f ? f(static_cast<efi_pci_io_protocol*>(self), width, offset, count, buffer)
             : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_pci_io_protocol, PciWrite), w(self), width, offset, count, w(buffer));
}

efi_status pci_get_location(void* self, uint64_t* segment, uint64_t* bus, uint64_t* device,
                            uint64_t* function) {
  if (wide()) {
    auto f = METHOD64(efi_pci_io_get_location_fn, efi_pci_io_protocol, GetLocation);
    return f ? f(static_cast<efi_pci_io_protocol*>(self), segment, bus, device, function)
             : EFI_UNSUPPORTED;
  }
  // Each of the four results has native width. Without the clearing, stale upper bits could make
  // bus 0 look nonzero to quiesce_pci_bridges.
  clear_upper(segment);
  clear_upper(bus);
  clear_upper(device);
  clear_upper(function);
  return call32(METHOD32(efi_pci_io_protocol, GetLocation), w(self), w(segment), w(bus), w(device),
                w(function));
}

// The size is 64 bits in the PCI I/O record of either width, while the image pointer read below is
// widened from 32 bits.
uint64_t pci_rom_size(const void* pci) {
  if (wide()) return static_cast<const efi_pci_io_protocol*>(pci)->RomSize;
  return static_cast<const x32::efi_pci_io_protocol*>(pci)->RomSize;
}
const void* pci_rom_image(const void* pci) {
  if (wide()) return static_cast<const efi_pci_io_protocol*>(pci)->RomImage;
  return ptr<void>(static_cast<const x32::efi_pci_io_protocol*>(pci)->RomImage);
}

// --- RNG, measurement, memory attributes, DXE, vendor ------------------------------------------
efi_status get_rng(void* self, const efi_guid* algorithm, uint64_t length, uint8_t* value) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_rng_protocol::GetRNG), efi_rng_protocol, GetRNG);
    return f ? f(static_cast<efi_rng_protocol*>(self), algorithm, length, value) : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_rng_protocol, GetRNG), w(self), w(algorithm), length, w(value));
}

efi_status hash_log_extend_event(void* self, uint64_t flags, uint64_t data, uint64_t data_size,
                                 void* event) {
  if (wide()) {
    auto f = METHOD64(efi_hash_log_extend_event_fn, efi_tcg2_protocol, HashLogExtendEvent);
    return f ? f(self, flags, data, data_size, event) : EFI_UNSUPPORTED;
  }
  // Flags, data address and data size are 64 bits each, so with self and the event this fills all
  // eight words call32 can carry.
  return call32(METHOD32(efi_tcg2_protocol, HashLogExtendEvent), w(self), lo(flags), hi(flags),
                lo(data), hi(data), lo(data_size), hi(data_size), w(event));
}

// The two addresses need no clearing before a 32-bit call, because the firmware writes all eight
// bytes of each.
efi_status get_event_log(void* self, uint32_t format, uint64_t* location, uint64_t* last_entry,
                         uint8_t* truncated) {
  if (wide()) {
    auto f = METHOD64(efi_get_event_log_fn, efi_tcg2_protocol, GetEventLog);
    return f ? f(self, format, location, last_entry, truncated) : EFI_UNSUPPORTED;
  }
  // Both addresses are EFI_PHYSICAL_ADDRESS, eight bytes on both widths.
  return call32(METHOD32(efi_tcg2_protocol, GetEventLog), w(self), format, w(location),
                w(last_entry), w(truncated));
}

// The register index and its result are 32 bits on both widths, so each takes one word and the
// result needs no clearing.
efi_status map_pcr_to_mr_index(void* self, uint32_t pcr, uint32_t* mr_index) {
  if (wide()) {
    auto f = METHOD64(efi_map_pcr_to_mr_index_fn, efi_cc_measurement_protocol, MapPcrToMrIndex);
    return f ? f(self, pcr, mr_index) : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_cc_measurement_protocol, MapPcrToMrIndex), w(self), pcr, w(mr_index));
}

efi_status set_memory_attributes(void* self, uint64_t base, uint64_t length, uint64_t attributes) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_memory_attribute_protocol::SetMemoryAttributes),
                      efi_memory_attribute_protocol, SetMemoryAttributes);
    return f ? f(static_cast<efi_memory_attribute_protocol*>(self), base, length, attributes)
             : EFI_UNSUPPORTED;
  }
  // Base, length and attributes are 64 bits each, giving seven words with self.
  return call32(METHOD32(efi_memory_attribute_protocol, SetMemoryAttributes), w(self), lo(base),
                hi(base), lo(length), hi(length), lo(attributes), hi(attributes));
}

// Takes its arguments like set_memory_attributes, but removes the given attributes from the range
// instead of adding them.
efi_status clear_memory_attributes(void* self, uint64_t base, uint64_t length,
                                   uint64_t attributes) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_memory_attribute_protocol::ClearMemoryAttributes),
                      efi_memory_attribute_protocol, ClearMemoryAttributes);
    return f ? f(static_cast<efi_memory_attribute_protocol*>(self), base, length, attributes)
             : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(efi_memory_attribute_protocol, ClearMemoryAttributes), w(self), lo(base),
                hi(base), lo(length), hi(length), lo(attributes), hi(attributes));
}

// Reads the common table header, whose layout is the same on both widths, so a caller can verify
// the table before using its services.
uint64_t dxe_table_signature(const void* dxe) {
  return static_cast<const efi_table_header*>(dxe)->Signature;
}

efi_status get_memory_space_descriptor(void* self, uint64_t address,
                                       gcd_memory_space_descriptor* descriptor) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_dxe_services_table::GetMemorySpaceDescriptor),
                      efi_dxe_services_table, GetMemorySpaceDescriptor);
    return f ? f(address, descriptor) : EFI_UNSUPPORTED;
  }
  // The record ends in two handles whose size depends on the width, so the firmware fills a local
  // ia32 copy that is then widened field by field. The caller's descriptor is written only on
  // success.
  x32::gcd_memory_space_descriptor d{};
  efi_status status = call32(METHOD32(efi_dxe_services_table, GetMemorySpaceDescriptor),
                             lo(address), hi(address), w(&d));
  if (status == EFI_SUCCESS)
    *descriptor = {d.BaseAddress, d.Length,        d.Capabilities,         d.Attributes,
                   d.GcdMemoryType, ptr<void>(d.ImageHandle), ptr<void>(d.DeviceHandle)};
  return status;
}

efi_status set_memory_space_attributes(void* self, uint64_t base, uint64_t length,
                                       uint64_t attributes) {
  if (wide()) {
    auto f = METHOD64(decltype(efi_dxe_services_table::SetMemorySpaceAttributes),
                      efi_dxe_services_table, SetMemorySpaceAttributes);
    return f ? f(base, length, attributes) : EFI_UNSUPPORTED;
  }
  // self only locates the service; DXE services take no table argument. The three 64-bit values
  // therefore make six words, one fewer than set_memory_attributes.
  return call32(METHOD32(efi_dxe_services_table, SetMemorySpaceAttributes), lo(base), hi(base),
                lo(length), hi(length), lo(attributes), hi(attributes));
}

uint64_t apple_properties_version(const void* protocol) {
  if (wide()) return static_cast<const apple_properties_protocol*>(protocol)->Version;
  return static_cast<const x32::apple_properties_protocol*>(protocol)->Version;
}

// The size is 32 bits on both widths and serves as capacity and result. device_properties_step
// first calls this with a null buffer and size 0 to learn the length.
efi_status apple_get_all_properties(void* self, void* buffer, uint32_t* size) {
  if (wide()) {
    auto f = METHOD64(apple_get_all_properties_fn, apple_properties_protocol, GetAllProperties);
    return f ? f(static_cast<apple_properties_protocol*>(self), buffer, size) : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(apple_properties_protocol, GetAllProperties), w(self), w(buffer), w(size));
}

// The protocol pointer is the only argument; a null one ends as EFI_UNSUPPORTED on both paths.
efi_status allow_unaccepted_memory(void* self) {
  if (wide()) {
    auto f = METHOD64(decltype(memory_acceptance_protocol::AllowUnacceptedMemory),
                      memory_acceptance_protocol, AllowUnacceptedMemory);
    return f ? f(static_cast<memory_acceptance_protocol*>(self)) : EFI_UNSUPPORTED;
  }
  return call32(METHOD32(memory_acceptance_protocol, AllowUnacceptedMemory), w(self));
}

}  // namespace efi
