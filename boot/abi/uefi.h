// The UEFI records the firmware stub reads and the services it calls, in the
// 64-bit layout (direct calls, ms_abi) and the 32-bit layout (every pointer,
// handle and UINTN four bytes; reached only through the 32-bit call path).
// Plain layouts, no code.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The firmware's calling convention on x86-64.
#define efiapi __attribute__((ms_abi))

namespace uefi {

// --- status codes -----------------------------------------------------------
using efi_status = uint64_t;
// The top bit of the native word separates errors from success and warnings. A warning is a small
// nonzero code with this bit clear.
inline constexpr efi_status efi_error_bit = 1ull << 63;
inline constexpr efi_status EFI_SUCCESS = 0;
// An error is the top bit plus a small number, so this one is 0x8000000000000001. Comparing a
// status with the bare number 1 would match a warning instead.
inline constexpr efi_status EFI_LOAD_ERROR = efi_error_bit | 1;
inline constexpr efi_status EFI_INVALID_PARAMETER = efi_error_bit | 2;
inline constexpr efi_status EFI_UNSUPPORTED = efi_error_bit | 3;
// Often an expected answer rather than a failure: services with an in/out size, such as
// GetMemoryMap, GetVariable and GetInfo, return it after storing the size they need.
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error_bit | 5;
inline constexpr efi_status EFI_NOT_READY = efi_error_bit | 6;
inline constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error_bit | 9;
inline constexpr efi_status EFI_NOT_FOUND = efi_error_bit | 14;
inline constexpr efi_status EFI_TIMEOUT = efi_error_bit | 18;
// Tests the top bit alone, so warnings count as non-errors. A status from 32-bit firmware, merely
// zero-extended, has bit 63 clear and would pass as success; its error bit has to be moved up
// first.
inline constexpr bool efi_is_error(efi_status s) { return (s & efi_error_bit) != 0; }

// 32-bit firmware reports the error bit in bit 31.
inline constexpr uint32_t efi32_error_bit = 1u << 31;
// Equals 0x80000005. The low number is the same as in the 64-bit code, so moving the flag from bit
// 31 to bit 63 turns one into the other.
inline constexpr uint32_t EFI32_BUFFER_TOO_SMALL = efi32_error_bit | 5;
inline constexpr uint32_t EFI32_UNSUPPORTED = efi32_error_bit | 3;

// --- GUIDs ------------------------------------------------------------------
struct efi_guid {
  // The first three parts are little-endian integers and data4 is a plain byte string. The
  // strictest member is four bytes, so the record has alignment four and fits into device paths
  // and 32-bit tables without padding.
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

// The two little-endian halves the configuration-table lookup takes.
inline constexpr uint64_t guid_low(const efi_guid& g) {
  // Rebuilds the first eight bytes as a little-endian load would see them: data1 in bits 0-31,
  // data2 in 32-47, data3 in 48-63. Each part is widened before its shift, since shifting a 32-bit
  // value by 32 or more is undefined. 0x05ad34ba, 0x6f02 and 0x4214 give 0x42146f0205ad34ba.
  return uint64_t{g.data1} | (uint64_t{g.data2} << 32) | (uint64_t{g.data3} << 48);
}
// Matches a little-endian load of data4 without reading the bytes through a differently typed
// pointer, so it also works in constant expressions.
inline constexpr uint64_t guid_high(const efi_guid& g) {
  uint64_t v = 0;
  // Runs from the last byte to the first, so data4[0] ends in the lowest byte. For 95 2e 4d a0 39
  // 8e 2b b9 the value starts as 0xb9, becomes 0xb92b, and finishes as 0xb92b8e39a04d2e95.
  for (int i = 7; i >= 0; --i) v = (v << 8) | g.data4[i];
  return v;
}

// Protocol lookups return an untyped pointer, so the GUID alone decides what it points to. Passing
// one protocol's GUID and casting the result to another's record compiles without complaint.
inline constexpr efi_guid loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// Not a protocol: it goes to a file's GetInfo as the information type and selects the
// efi_file_info layout for the answer.
inline constexpr efi_guid file_info_guid = {
    0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
inline constexpr efi_guid device_path_from_text_protocol_guid = {
    0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
inline constexpr efi_guid load_file2_protocol_guid = {
    0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
inline constexpr efi_guid graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
inline constexpr efi_guid uga_draw_protocol_guid = {
    0x982c298b, 0xf4fa, 0x41cb, {0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39}};
inline constexpr efi_guid console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
inline constexpr efi_guid pci_io_protocol_guid = {
    0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
inline constexpr efi_guid rng_protocol_guid = {
    0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
// Names an algorithm for GetRNG rather than an interface, so it is an argument and not something
// to locate.
inline constexpr efi_guid rng_algorithm_raw_guid = {
    0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
inline constexpr efi_guid tcg2_protocol_guid = {
    0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
inline constexpr efi_guid cc_measurement_protocol_guid = {
    0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
// Key of a configuration table, found by scanning the system table's array instead of asking for a
// protocol.
inline constexpr efi_guid tcg2_final_events_table_guid = {
    0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
inline constexpr efi_guid cc_final_events_table_guid = {
    0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
inline constexpr efi_guid memory_attribute_protocol_guid = {
    0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
// The namespace of the firmware's own variables, passed as the vendor argument of GetVariable and
// SetVariable. The same name under another GUID is a different variable.
inline constexpr efi_guid global_variable_guid = {
    0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
inline constexpr efi_guid dxe_services_table_guid = {
    0x05ad34ba, 0x6f02, 0x4214, {0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9}};
inline constexpr efi_guid apple_properties_protocol_guid = {
    0x91bd12fe, 0xf6c3, 0x44fb, {0xa5, 0xb7, 0x51, 0x22, 0xab, 0x30, 0x3a, 0xe0}};
inline constexpr efi_guid memory_acceptance_protocol_guid = {
    0xc5a010fe, 0x38a7, 0x4531, {0x8a, 0x4a, 0x05, 0x00, 0xd2, 0xfd, 0x16, 0x49}};
inline constexpr efi_guid first_stage_loader_variable_guid = {
    0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
// The boot memory-map record installed for the kernel proper.
inline constexpr efi_guid boot_memory_map_table_guid = {
    0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};
inline constexpr efi_guid boot_seed_table_guid = {
    0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};

// Checks both halves at compile time on a GUID whose bytes differ enough that a swapped part or a
// reversed byte order would change the result.
static_assert(guid_low(dxe_services_table_guid) == 0x42146f0205ad34baull);
static_assert(guid_high(dxe_services_table_guid) == 0xb92b8e39a04d2e95ull);

// --- table header and signatures ---------------------------------------------
struct efi_table_header {
  // Starts the system, boot, runtime and DXE services tables. It has no pointers and is 24 bytes
  // on both widths, so the first member after it sits at offset 24 in each layout.
  uint64_t Signature;
  uint32_t Revision;
  uint32_t HeaderSize;
  uint32_t CRC32;
  uint32_t Reserved;
};
static_assert(sizeof(efi_table_header) == 24);
static_assert(offsetof(efi_table_header, Revision) == 0x08);

// The first letter is in the lowest byte: 0x49 is 'I', 0x42 is 'B', and the top byte 0x54 is 'T'.
// Compare it with the header's Signature before relying on the table.
inline constexpr uint64_t system_table_signature = 0x5453595320494249ull;       // "IBI SYST"
inline constexpr uint64_t dxe_services_table_signature = 0x565245535f455844ull; // "DXE_SERV"

// --- memory -----------------------------------------------------------------
enum : uint32_t {
  // These numbers serve two purposes: firmware reports them in a descriptor's Type, and callers
  // pass them to AllocatePages and AllocatePool to say what the memory is for.
  EfiReservedMemoryType = 0,
  EfiLoaderCode = 1,
  EfiLoaderData = 2,
  // Boot services code and data belong to the firmware until ExitBootServices succeeds; after that
  // the memory can be reused. Runtime services ranges must stay intact if runtime services are to
  // be called later.
  EfiBootServicesCode = 3,
  EfiBootServicesData = 4,
  EfiRuntimeServicesCode = 5,
  EfiRuntimeServicesData = 6,
  EfiConventionalMemory = 7,
  EfiUnusableMemory = 8,
  EfiACPIReclaimMemory = 9,
  EfiACPIMemoryNVS = 10,
  EfiMemoryMappedIO = 11,
  EfiMemoryMappedIOPortSpace = 12,
  EfiPalCode = 13,
  EfiPersistentMemory = 14,
  // Memory that a confidential guest has to accept before touching it, so it must not be treated
  // like conventional memory.
  EfiUnacceptedMemoryType = 15,
};
// Decides how AllocatePages reads the address passed in through its memory argument: ignored for
// any pages, the highest allowed address for a maximum, and the exact start for a fixed address.
// In all three cases the chosen address comes back through the same argument.
enum : uint32_t {
  AllocateAnyPages = 0,
  AllocateMaxAddress = 1,
  AllocateAddress = 2,
};
// Attribute bits that can be combined: read-only plus no-execute is 0x24000. In a memory
// descriptor the cacheability bits tell what a range supports, not how it is mapped at the moment.
inline constexpr uint64_t EFI_MEMORY_WB = 0x8;
inline constexpr uint64_t EFI_MEMORY_XP = 0x4000;
inline constexpr uint64_t EFI_MEMORY_RO = 0x20000;
inline constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
// Page counts in the services and descriptors use this unit whatever page size the processor maps
// with. Byte counts have to be rounded up: 5000 bytes need (5000 + 4095) / 4096 = 2 pages.
inline constexpr uint64_t efi_page_size = 4096;

// The firmware memory descriptor; the same on both widths. Walks step by the
// descriptor size the firmware reports, never by sizeof.
struct firmware_memory_descriptor {
  uint32_t Type;
  // Spelled out so that PhysicalStart is at offset 8 whatever alignment a target gives 64-bit
  // integers.
  uint32_t Pad;
  uint64_t PhysicalStart;
  uint64_t VirtualStart;
  // A count of 4096-byte pages, not bytes. A range at 0x100000 with 16 pages ends just before
  // 0x110000.
  uint64_t NumberOfPages;
  uint64_t Attribute;
};
// This is just the part known here. If firmware reports a 48-byte descriptor, the second entry
// begins at byte 48, and stepping by 40 would read the end of the first one as its start.
static_assert(sizeof(firmware_memory_descriptor) == 40);
static_assert(offsetof(firmware_memory_descriptor, PhysicalStart) == 8);
static_assert(offsetof(firmware_memory_descriptor, VirtualStart) == 16);
static_assert(offsetof(firmware_memory_descriptor, NumberOfPages) == 24);
static_assert(offsetof(firmware_memory_descriptor, Attribute) == 32);

// GCD memory-space descriptor of the DXE services.
enum : uint32_t { EfiGcdMemoryTypeSystemMemory = 2 };

// --- variables, events, handle searches ----------------------------------------
inline constexpr uint32_t efi_variable_non_volatile = 0x1;
// Event type for CreateEvent. The event does nothing until SetTimer arms it, and CloseEvent
// releases it.
inline constexpr uint32_t EVT_TIMER = 0x80000000u;
// Values for SetTimer, whose trigger time counts 100-nanosecond units: one second is 10000000.
// Stall counts microseconds instead, so the two must not share a number.
enum : uint32_t { TimerCancel = 0, TimerPeriodic = 1, TimerRelative = 2 };
// Search types for LocateHandle. ByProtocol uses the protocol argument and ignores the search key.
enum : uint32_t { AllHandles = 0, ByRegisterNotify = 1, ByProtocol = 2 };

// --- device paths -------------------------------------------------------------
struct efi_device_path_node {
  uint8_t Type;
  uint8_t SubType;
  // Counts the whole node, including these four bytes. The next node is Length bytes further on; a
  // walker must refuse values below four, as zero would keep it on the same node forever.
  uint16_t Length;
};
static_assert(sizeof(efi_device_path_node) == 4);
inline constexpr uint8_t device_path_end_type = 0x7f;
// Type 0x7f with this subtype ends the whole path. An end node with another subtype just closes
// one instance of a multi-instance path, so both bytes have to be checked.
inline constexpr uint8_t device_path_end_entire_subtype = 0xff;

// Header of an EFI_LOAD_OPTION (Description follows at offset 6).
struct __attribute__((packed)) efi_load_option_header {
  // The packed attribute trims the record to six bytes. With the usual padding sizeof would be 8,
  // and code that adds it to find Description would skip the first character.
  uint32_t Attributes;
  // Byte length of the device path list that follows the null-terminated Description. Anything
  // after that list is the optional data.
  uint16_t FilePathListLength;
};
static_assert(sizeof(efi_load_option_header) == 6);

// =============================================================================
// 64-bit layout: called directly with the firmware's convention.
// =============================================================================
using efi_handle = void*;
using efi_event = void*;
using efi_physical_address = uint64_t;
using char16 = uint16_t;

// Declared ahead because the system table points to these records, which are defined further down.
// Pointers need just the names.
struct efi_simple_text_output_protocol;
struct efi_simple_text_input_protocol;
struct efi_boot_services;
struct efi_runtime_services;

struct efi_configuration_table {
  // Tables are found by comparing this GUID entry by entry across NumberOfTableEntries elements.
  // An entry is 24 bytes here and 20 in the 32-bit layout, so the array must be indexed through
  // the matching type.
  efi_guid VendorGuid;
  void* VendorTable;
};
static_assert(sizeof(efi_configuration_table) == 24);

struct efi_system_table {
  efi_table_header Hdr;
  char16* FirmwareVendor;
  // Four padding bytes follow, because the next handle needs eight-byte alignment. That is why
  // ConIn is at 0x30 rather than 0x2c.
  uint32_t FirmwareRevision;
  efi_handle ConsoleInHandle;
  efi_simple_text_input_protocol* ConIn;
  efi_handle ConsoleOutHandle;
  efi_simple_text_output_protocol* ConOut;
  efi_handle StandardErrorHandle;
  efi_simple_text_output_protocol* StdErr;
  efi_runtime_services* RuntimeServices;
  // Valid until ExitBootServices succeeds. The console interfaces above end with it, while
  // RuntimeServices stays usable.
  efi_boot_services* BootServices;
  // Can grow when InstallConfigurationTable adds an entry, and the array may move then, so read
  // the count and the pointer again after an install.
  uint64_t NumberOfTableEntries;
  efi_configuration_table* ConfigurationTable;
};
static_assert(offsetof(efi_system_table, FirmwareVendor) == 0x18);
static_assert(offsetof(efi_system_table, ConIn) == 0x30);
static_assert(offsetof(efi_system_table, ConOut) == 0x40);
static_assert(offsetof(efi_system_table, RuntimeServices) == 0x58);
static_assert(offsetof(efi_system_table, BootServices) == 0x60);
static_assert(offsetof(efi_system_table, NumberOfTableEntries) == 0x68);
static_assert(offsetof(efi_system_table, ConfigurationTable) == 0x70);

struct efi_boot_services {
  // Firmware fills this table by position, so the order below is the interface. Slots typed as
  // void* are not called through this record but still take up their eight bytes; removing one
  // would make later calls land on the wrong service.
  efi_table_header Hdr;
  // Returns the previous priority level instead of a status. That value has to go back to
  // RestoreTPL, and nested pairs must unwind in reverse order.
  uint64_t(efiapi* RaiseTPL)(uint64_t new_tpl);
  void(efiapi* RestoreTPL)(uint64_t old_tpl);
  // Here memory is both input and output: set it before the call when type asks for a limit or a
  // fixed address. The result is a physical address, page aligned, and its contents are not
  // cleared.
  efi_status(efiapi* AllocatePages)(uint32_t type, uint32_t memory_type, uint64_t pages,
                                    efi_physical_address* memory);
  // Takes the address and page count rather than a pointer. The caller has to remember the count,
  // since nothing in the memory records it.
  efi_status(efiapi* FreePages)(efi_physical_address memory, uint64_t pages);
  // On entry map_size is the room available, on return the bytes used or needed. Allocating a
  // buffer can itself split a range and add descriptors, so a buffer of exactly the probed size
  // may be too small on the second call.
  efi_status(efiapi* GetMemoryMap)(uint64_t* map_size, firmware_memory_descriptor* map,
                                   uint64_t* map_key, uint64_t* descriptor_size,
                                   uint32_t* descriptor_version);
  // Size is in bytes, unlike AllocatePages. Memory from here goes back through FreePool, not
  // FreePages.
  efi_status(efiapi* AllocatePool)(uint32_t pool_type, uint64_t size, void** buffer);
  efi_status(efiapi* FreePool)(void* buffer);
  efi_status(efiapi* CreateEvent)(uint32_t type, uint64_t notify_tpl, void* notify_function,
                                  void* notify_context, efi_event* event);
  efi_status(efiapi* SetTimer)(efi_event event, uint32_t type, uint64_t trigger_time);
  // Blocks until one of the events is signalled and stores its position in the array. Waiting on a
  // key event and a timer together gives a keystroke with a timeout: index 0 or 1 tells which came
  // first.
  efi_status(efiapi* WaitForEvent)(uint64_t number_of_events, efi_event* event,
                                   uint64_t* index);
  efi_status(efiapi* SignalEvent)(efi_event event);
  efi_status(efiapi* CloseEvent)(efi_event event);
  // Does not block: it returns EFI_NOT_READY while the event is unsignalled, which suits a polling
  // loop.
  efi_status(efiapi* CheckEvent)(efi_event event);
  // Part of a run of three untyped slots, 0x80 to 0x90, that keeps HandleProtocol at 0x98.
  void* InstallProtocolInterface;
  void* ReinstallProtocolInterface;
  void* UninstallProtocolInterface;
  // Asks one particular handle for an interface. LocateProtocol, in contrast, returns the first
  // match in the system, which is not enough when the owner of the interface matters.
  efi_status(efiapi* HandleProtocol)(efi_handle handle, const efi_guid* protocol,
                                     void** interface);
  void* Reserved;
  void* RegisterProtocolNotify;
  // The buffer size is in bytes, not handles: three handles need 24 bytes here and 12 under 32-bit
  // firmware. Call once to learn the size, allocate, then call again.
  efi_status(efiapi* LocateHandle)(uint32_t search_type, const efi_guid* protocol,
                                   void* search_key, uint64_t* buffer_size,
                                   efi_handle* buffer);
  // Moves the caller's path pointer past the part that matched, leaving it at the remainder. Pass
  // a copy when the start of the path is still needed.
  efi_status(efiapi* LocateDevicePath)(const efi_guid* protocol,
                                       efi_device_path_node** device_path,
                                       efi_handle* device);
  // Firmware keeps the pointer and does not copy the table, so the memory must outlive the caller
  // and be of a type that survives until the reader is done. A null table removes the entry for
  // that GUID.
  efi_status(efiapi* InstallConfigurationTable)(const efi_guid* guid, void* table);
  void* LoadImage;
  void* StartImage;
  // Ends the image and returns control to whoever started it, so on success the code after the
  // call does not run.
  efi_status(efiapi* Exit)(efi_handle image_handle, efi_status exit_status,
                           uint64_t exit_data_size, char16* exit_data);
  void* UnloadImage;
  // The key must come from the latest GetMemoryMap call. Anything that changes the map in between
  // makes it stale and the call returns EFI_INVALID_PARAMETER; the caller then fetches the map
  // again and retries, without allocating or using other boot services first.
  efi_status(efiapi* ExitBootServices)(efi_handle image_handle, uint64_t map_key);
  void* GetNextMonotonicCount;
  efi_status(efiapi* Stall)(uint64_t microseconds);
  void* SetWatchdogTimer;
  void* ConnectController;
  // A null driver means all drivers managing the controller, and a null child means all of its
  // children.
  efi_status(efiapi* DisconnectController)(efi_handle controller, efi_handle driver,
                                           efi_handle child);
  void* OpenProtocol;
  void* CloseProtocol;
  void* OpenProtocolInformation;
  void* ProtocolsPerHandle;
  void* LocateHandleBuffer;
  // The registration argument may be null. With several instances present the one returned is
  // simply the first found.
  efi_status(efiapi* LocateProtocol)(const efi_guid* protocol, void* registration,
                                     void** interface);
  void* InstallMultipleProtocolInterfaces;
  void* UninstallMultipleProtocolInterfaces;
  void* CalculateCrc32;
  void* CopyMem;
  void* SetMem;
  void* CreateEventEx;
};
static_assert(offsetof(efi_boot_services, AllocatePages) == 0x28);
static_assert(offsetof(efi_boot_services, FreePages) == 0x30);
static_assert(offsetof(efi_boot_services, GetMemoryMap) == 0x38);
static_assert(offsetof(efi_boot_services, AllocatePool) == 0x40);
static_assert(offsetof(efi_boot_services, FreePool) == 0x48);
static_assert(offsetof(efi_boot_services, CreateEvent) == 0x50);
static_assert(offsetof(efi_boot_services, CloseEvent) == 0x70);
static_assert(offsetof(efi_boot_services, HandleProtocol) == 0x98);
static_assert(offsetof(efi_boot_services, LocateHandle) == 0xb0);
static_assert(offsetof(efi_boot_services, LocateDevicePath) == 0xb8);
static_assert(offsetof(efi_boot_services, InstallConfigurationTable) == 0xc0);
static_assert(offsetof(efi_boot_services, Exit) == 0xd8);
static_assert(offsetof(efi_boot_services, ExitBootServices) == 0xe8);
static_assert(offsetof(efi_boot_services, Stall) == 0xf8);
static_assert(offsetof(efi_boot_services, DisconnectController) == 0x110);
static_assert(offsetof(efi_boot_services, LocateProtocol) == 0x140);
// 24 header bytes plus 44 slots of eight make 376, or 0x178. The total catches a dropped slot near
// the end that the offset checks above would not see.
static_assert(sizeof(efi_boot_services) == 0x178);

struct efi_runtime_services {
  efi_table_header Hdr;
  void* GetTime;
  void* SetTime;
  void* GetWakeupTime;
  void* SetWakeupTime;
  void* SetVirtualAddressMap;
  void* ConvertPointer;
  // The size is in/out and counts bytes. Text values need not end in a zero character, so the
  // returned length is what bounds them.
  efi_status(efiapi* GetVariable)(const char16* name, const efi_guid* vendor,
                                  uint32_t* attributes, uint64_t* data_size, void* data);
  void* GetNextVariableName;
  // A data size of zero deletes the variable rather than storing an empty one. The attributes
  // should match those of an existing variable, or firmware refuses the change.
  efi_status(efiapi* SetVariable)(const char16* name, const efi_guid* vendor,
                                  uint32_t attributes, uint64_t data_size, const void* data);
  void* GetNextHighMonotonicCount;
  void* ResetSystem;
  void* UpdateCapsule;
  void* QueryCapsuleCapabilities;
  void* QueryVariableInfo;
};
static_assert(offsetof(efi_runtime_services, GetVariable) == 0x48);
static_assert(offsetof(efi_runtime_services, SetVariable) == 0x58);

struct efi_simple_text_output_protocol {
  // Protocol functions take their own record as first argument, like an explicit this pointer.
  // Calling through one instance with another instance's pointer is wrong even when both have the
  // same type.
  efi_status(efiapi* Reset)(efi_simple_text_output_protocol* self, uint8_t extended);
  // Expects 16-bit characters ending in zero. A line feed alone does not return to column 0, so a
  // new line is carriage return plus line feed.
  efi_status(efiapi* OutputString)(efi_simple_text_output_protocol* self,
                                   const char16* string);
  void* TestString;
  void* QueryMode;
  void* SetMode;
  void* SetAttribute;
  void* ClearScreen;
  void* SetCursorPosition;
  void* EnableCursor;
  // Points to a data record, unlike the slots before it, which hold functions.
  void* Mode;
};
static_assert(offsetof(efi_simple_text_output_protocol, OutputString) == 0x08);

struct efi_input_key {
  // Nonzero for keys without a character, such as arrows and function keys, in which case
  // UnicodeChar is zero. Printable keys are the other way round.
  uint16_t ScanCode;
  char16 UnicodeChar;
};
struct efi_simple_text_input_protocol {
  efi_status(efiapi* Reset)(efi_simple_text_input_protocol* self, uint8_t extended);
  // Returns at once, with EFI_NOT_READY when no key is waiting.
  efi_status(efiapi* ReadKeyStroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
  // An event, not a function: hand it to WaitForEvent or CheckEvent and then fetch the key with
  // ReadKeyStroke.
  efi_event WaitForKey;
};
static_assert(offsetof(efi_simple_text_input_protocol, WaitForKey) == 0x10);

struct efi_loaded_image_protocol {
  uint32_t Revision;
  efi_handle ParentHandle;
  efi_system_table* SystemTable;
  // The device the image was loaded from, and so the handle to ask for a file system when opening
  // files that lie beside it. It may be null when the image came from memory.
  efi_handle DeviceHandle;
  efi_device_path_node* FilePath;
  void* Reserved;
  // Counts bytes, so a command line of 16-bit characters has half as many units. Use this to bound
  // the scan, since a terminating zero is not guaranteed.
  uint32_t LoadOptionsSize;
  void* LoadOptions;
  void* ImageBase;
  uint64_t ImageSize;
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  void* Unload;
};
// Shows the effect of padding: Revision is four bytes, but ParentHandle still starts at 8, which
// puts DeviceHandle at 0x18.
static_assert(offsetof(efi_loaded_image_protocol, DeviceHandle) == 0x18);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptionsSize) == 0x30);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptions) == 0x38);
static_assert(offsetof(efi_loaded_image_protocol, ImageBase) == 0x40);
static_assert(offsetof(efi_loaded_image_protocol, ImageSize) == 0x48);

struct efi_file_protocol {
  uint64_t Revision;
  // The new handle is a file record of its own and has to be closed separately. Names are relative
  // to self and use backslashes as separators.
  efi_status(efiapi* Open)(efi_file_protocol* self, efi_file_protocol** new_handle,
                           const char16* file_name, uint64_t open_mode, uint64_t attributes);
  efi_status(efiapi* Close)(efi_file_protocol* self);
  void* Delete;
  // The size is in/out: the room on entry, the bytes read on return. Reaching the end gives
  // success with a smaller count or zero, so a short read has to be detected by comparing sizes,
  // not by the status.
  efi_status(efiapi* Read)(efi_file_protocol* self, uint64_t* buffer_size, void* buffer);
  void* Write;
  void* GetPosition;
  void* SetPosition;
  // The answer includes the file name and so varies in length. A first call with too little room
  // returns the size to allocate.
  efi_status(efiapi* GetInfo)(efi_file_protocol* self, const efi_guid* information_type,
                              uint64_t* buffer_size, void* buffer);
  void* SetInfo;
  void* Flush;
};
static_assert(offsetof(efi_file_protocol, Open) == 0x08);
static_assert(offsetof(efi_file_protocol, Close) == 0x10);
static_assert(offsetof(efi_file_protocol, Read) == 0x20);
static_assert(offsetof(efi_file_protocol, GetInfo) == 0x40);

struct efi_simple_file_system_protocol {
  uint64_t Revision;
  // Yields the root directory, where file opens on this volume begin. The caller closes it like a
  // file.
  efi_status(efiapi* OpenVolume)(efi_simple_file_system_protocol* self,
                                 efi_file_protocol** root);
};
static_assert(offsetof(efi_simple_file_system_protocol, OpenVolume) == 0x08);

struct efi_device_path_from_text_protocol {
  void* ConvertTextToDeviceNode;
  // Returns the path itself, not a status, so failure shows as null. The result is allocated from
  // pool and the caller has to release it with FreePool.
  efi_device_path_node*(efiapi* ConvertTextToDevicePath)(const char16* text);
};
static_assert(offsetof(efi_device_path_from_text_protocol, ConvertTextToDevicePath) == 0x08);

struct efi_load_file2_protocol {
  // With a null buffer it reports the size through buffer_size and returns EFI_BUFFER_TOO_SMALL;
  // the second call fills the buffer. Load File 2 requires boot_policy to be false.
  efi_status(efiapi* LoadFile)(efi_load_file2_protocol* self, efi_device_path_node* file_path,
                               uint8_t boot_policy, uint64_t* buffer_size, void* buffer);
};

// The initial RAM disk: the vendor media path a boot loader offers it on
// through Load File 2, and the table that publishes where it was put.
inline constexpr efi_guid initrd_media_guid = {
    0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};
inline constexpr uint8_t device_path_media_type = 4;
inline constexpr uint8_t device_path_media_vendor_subtype = 3;
// Same media type as the vendor node but a different subtype. Both bytes have to match before the
// data after the header is read as a file path.
inline constexpr uint8_t device_path_media_file_path_subtype = 4;
struct vendor_media_device_path {
  // Its Length is 20, the header plus the GUID, while the end node's is 4. LocateDevicePath
  // matches by bytes, so these lengths must be right for the loader's handle to be found.
  efi_device_path_node vendor;
  efi_guid guid;
  efi_device_path_node end;
};
static_assert(sizeof(vendor_media_device_path) == 24);
static_assert(offsetof(vendor_media_device_path, end) == 20);

inline constexpr uint64_t EFI_FILE_MODE_READ = 1;
// EFI_FILE_INFO up to its FileName.
struct efi_file_info {
  // Size of this record including the name, not of the file. FileSize is the number to allocate
  // and read.
  uint64_t Size;
  uint64_t FileSize;
  // Space taken on the volume, usually rounded up to its allocation unit, so it is no guide to how
  // many bytes a read returns.
  uint64_t PhysicalSize;
  uint8_t CreateTime[16];
  uint8_t LastAccessTime[16];
  uint8_t ModificationTime[16];
  uint64_t Attribute;
  // Follows the fixed part at 80 bytes: three u64 values, three 16-byte times and one more u64.
  // The length is found from the terminating zero.
  char16 FileName[];
};
static_assert(offsetof(efi_file_info, FileSize) == 8);
static_assert(offsetof(efi_file_info, FileName) == 80);

// The measurement event of HashLogExtendEvent with a tagged-event body;
// the CC Measurement protocol takes the same layout with its register
// index in PCRIndex.
struct __attribute__((packed)) tagged_measurement_event {
  // Covers the entire event: with 8 bytes of tagged data it is 26 + 8 = 34.
  uint32_t Size;
  uint32_t HeaderSize;
  uint16_t HeaderVersion;
  // At offset 10 because HeaderVersion is just two bytes. Without packing it would move to 12, and
  // the firmware would read the wrong register number.
  uint32_t PCRIndex;
  uint32_t EventType;
  uint32_t tagged_event_id;
  uint32_t tagged_data_size;
  uint8_t tagged_data[];
};
static_assert(offsetof(tagged_measurement_event, PCRIndex) == 10);
static_assert(offsetof(tagged_measurement_event, EventType) == 14);
static_assert(offsetof(tagged_measurement_event, tagged_event_id) == 18);
static_assert(offsetof(tagged_measurement_event, tagged_data) == 26);
// HeaderSize, HeaderVersion, PCRIndex and EventType: 4 + 2 + 4 + 4. The leading Size field is not
// counted.
inline constexpr uint32_t measurement_event_header_size = 14;
// Event type for a body that begins with an id and a length, which is what the two tagged fields
// after EventType provide.
inline constexpr uint32_t EV_EVENT_TAG = 6;
// Typed forms of the measurement protocols' members (shared by TCG2 and CC).
using efi_hash_log_extend_event_fn = efi_status(efiapi*)(void* self, uint64_t flags,
                                                         efi_physical_address data,
                                                         uint64_t data_size, void* event);
using efi_map_pcr_to_mr_index_fn = efi_status(efiapi*)(void* self, uint32_t pcr,
                                                       uint32_t* mr_index);

struct efi_graphics_output_mode_information {
  uint32_t Version;
  uint32_t HorizontalResolution;
  uint32_t VerticalResolution;
  uint32_t PixelFormat;
  // Meaningful when PixelFormat is PixelBitMask. A mask becomes a width and a shift for the boot
  // page: 0x00ff0000 has eight set bits starting at bit 16.
  uint32_t RedMask, GreenMask, BlueMask, ReservedMask;
  // Can be larger than the visible width, so line length must come from here. A 1366-pixel mode
  // with 1376 pixels per line at four bytes each gives 5504 bytes, not 5464.
  uint32_t PixelsPerScanLine;
};
static_assert(sizeof(efi_graphics_output_mode_information) == 36);
static_assert(offsetof(efi_graphics_output_mode_information, PixelFormat) == 12);
static_assert(offsetof(efi_graphics_output_mode_information, PixelsPerScanLine) == 32);
enum : uint32_t {
  // Colours are named from the lowest byte up. Here red is at shift 0 and blue at 16; in the next
  // format blue is at 0 and red at 16.
  PixelRedGreenBlueReserved8BitPerColor = 0,
  PixelBlueGreenRedReserved8BitPerColor = 1,
  PixelBitMask = 2,
  // There is no directly addressable frame buffer in such a mode, so it cannot be described by a
  // base address and line length.
  PixelBltOnly = 3,
};
struct efi_graphics_output_protocol_mode {
  // A count, so valid mode numbers run from 0 to MaxMode - 1.
  uint32_t MaxMode;
  uint32_t Mode;
  // Describes the mode now in use. A change of mode updates this and the frame buffer fields, so
  // values read earlier must be read again.
  efi_graphics_output_mode_information* Info;
  uint64_t SizeOfInfo;
  efi_physical_address FrameBufferBase;
  uint64_t FrameBufferSize;
};
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferBase) == 0x18);
struct efi_graphics_output_protocol {
  // Describes a mode without switching to it. The information record is allocated for the caller,
  // who frees it with FreePool after each query.
  efi_status(efiapi* QueryMode)(efi_graphics_output_protocol* self, uint32_t mode_number,
                                uint64_t* size_of_info,
                                efi_graphics_output_mode_information** info);
  // Clears the screen as well as switching, so there is reason to skip it when the wanted mode is
  // already set.
  efi_status(efiapi* SetMode)(efi_graphics_output_protocol* self, uint32_t mode_number);
  void* Blt;
  efi_graphics_output_protocol_mode* Mode;
};
static_assert(offsetof(efi_graphics_output_protocol, Mode) == 0x18);

struct efi_uga_draw_protocol {
  // Reports size, depth and refresh rate but no frame buffer address, which has to be found by
  // other means.
  efi_status(efiapi* GetMode)(efi_uga_draw_protocol* self, uint32_t* horizontal,
                              uint32_t* vertical, uint32_t* color_depth, uint32_t* refresh);
  void* SetMode;
  void* Blt;
};

// Read and write addresses for one space. Embedding the pair three times in the PCI record adds
// six slots, the same as listing them singly.
struct efi_pci_io_access {
  void* Read;
  void* Write;
};
struct efi_pci_io_protocol {
  void* PollMem;
  void* PollIo;
  efi_pci_io_access Mem;
  efi_pci_io_access Io;
  // Configuration space access. The two polling slots and the Mem and Io pairs before it make six
  // pointers, hence offset 0x30.
  efi_pci_io_access Pci;
  void* CopyMem;
  void* Map;
  void* Unmap;
  void* AllocateBuffer;
  void* FreeBuffer;
  void* Flush;
  void* GetLocation;
  void* Attributes;
  void* GetBarAttributes;
  void* SetBarAttributes;
  // A 64-bit count on both widths, not a native word. Zero, or a null RomImage, means the device
  // has no ROM image to copy.
  uint64_t RomSize;
  void* RomImage;
};
static_assert(offsetof(efi_pci_io_protocol, Pci) == 0x30);
static_assert(offsetof(efi_pci_io_protocol, GetLocation) == 0x70);
static_assert(offsetof(efi_pci_io_protocol, RomSize) == 0x90);
static_assert(offsetof(efi_pci_io_protocol, RomImage) == 0x98);

struct efi_rng_protocol {
  void* GetInfo;
  // A null algorithm lets the firmware use its default. The raw algorithm may be unsupported, so a
  // caller that asks for it needs a fallback.
  efi_status(efiapi* GetRNG)(efi_rng_protocol* self, const efi_guid* algorithm,
                             uint64_t value_length, uint8_t* value);
};
static_assert(offsetof(efi_rng_protocol, GetRNG) == 0x08);

struct efi_tcg2_protocol {
  void* GetCapability;
  void* GetEventLog;
  // Kept as an address and called through efi_hash_log_extend_event_fn, whose self is untyped so
  // that one call path serves this protocol and the confidential-computing one.
  void* HashLogExtendEvent;
  void* SubmitCommand;
  void* GetActivePcrBanks;
  void* SetActivePcrBanks;
  void* GetResultOfSetActivePcrBanks;
};
static_assert(offsetof(efi_tcg2_protocol, HashLogExtendEvent) == 0x10);
struct efi_cc_measurement_protocol {
  void* GetCapability;
  void* GetEventLog;
  void* HashLogExtendEvent;
  // Takes the slot where the TCG2 record has SubmitCommand, so the two records are interchangeable
  // for the first three members alone. It turns a PCR number into the register index the event
  // must carry.
  void* MapPcrToMrIndex;
};
static_assert(offsetof(efi_cc_measurement_protocol, MapPcrToMrIndex) == 0x18);

struct efi_memory_attribute_protocol {
  efi_status(efiapi* GetMemoryAttributes)(efi_memory_attribute_protocol* self,
                                          efi_physical_address base, uint64_t length,
                                          uint64_t* attributes);
  // Adds the given protections and leaves others as they are; ClearMemoryAttributes removes them.
  // Making a range executable but not writable therefore takes two calls: set read-only and clear
  // no-execute. Base and length must be page aligned.
  efi_status(efiapi* SetMemoryAttributes)(efi_memory_attribute_protocol* self,
                                          efi_physical_address base, uint64_t length,
                                          uint64_t attributes);
  efi_status(efiapi* ClearMemoryAttributes)(efi_memory_attribute_protocol* self,
                                            efi_physical_address base, uint64_t length,
                                            uint64_t attributes);
};
static_assert(offsetof(efi_memory_attribute_protocol, SetMemoryAttributes) == 0x08);
static_assert(offsetof(efi_memory_attribute_protocol, ClearMemoryAttributes) == 0x10);

struct gcd_memory_space_descriptor {
  efi_physical_address BaseAddress;
  uint64_t Length;
  uint64_t Capabilities;
  // The attributes in force now, in contrast to Capabilities, which lists what the range could be
  // given.
  uint64_t Attributes;
  // Followed by four padding bytes before the handles, which brings the record to 0x38 bytes.
  uint32_t GcdMemoryType;
  efi_handle ImageHandle;
  efi_handle DeviceHandle;
};
static_assert(offsetof(gcd_memory_space_descriptor, Attributes) == 0x18);
static_assert(offsetof(gcd_memory_space_descriptor, GcdMemoryType) == 0x20);
static_assert(sizeof(gcd_memory_space_descriptor) == 0x38);

struct efi_dxe_services_table {
  efi_table_header Hdr;
  void* AddMemorySpace;
  void* AllocateMemorySpace;
  void* FreeMemorySpace;
  void* RemoveMemorySpace;
  // Fills a caller-supplied record for the region containing the address. That region may end
  // before the range of interest does, so covering a range means repeating the call from
  // BaseAddress + Length.
  efi_status(efiapi* GetMemorySpaceDescriptor)(efi_physical_address address,
                                               gcd_memory_space_descriptor* descriptor);
  // Replaces the attribute set rather than adding to it, so bits to be kept, such as cacheability,
  // must be passed again.
  efi_status(efiapi* SetMemorySpaceAttributes)(efi_physical_address base, uint64_t length,
                                               uint64_t attributes);
  void* GetMemorySpaceMap;
};
static_assert(offsetof(efi_dxe_services_table, GetMemorySpaceDescriptor) == 0x38);
static_assert(offsetof(efi_dxe_services_table, SetMemorySpaceAttributes) == 0x40);

// Vendor: Apple device properties.
struct apple_properties_protocol {
  uint64_t Version;
  void* GetProperty;
  void* SetProperty;
  void* RemoveProperty;
  void* GetAllProperties;
};
static_assert(offsetof(apple_properties_protocol, GetAllProperties) == 0x20);
// Compare with the protocol's Version before calling its members, since a different version could
// order them differently.
inline constexpr uint64_t apple_properties_version = 0x10000;

// Typed forms of the protocol members the PCI, measurement-log and
// device-property steps call (the records above keep them as addresses).
enum : uint32_t { EfiPciIoWidthUint16 = 1 };
using efi_pci_io_config_access_fn = efi_status(efiapi*)(efi_pci_io_protocol* self,
                                                        uint32_t width, uint32_t offset,
                                                        uint64_t count, void* buffer);
using efi_pci_io_get_location_fn = efi_status(efiapi*)(efi_pci_io_protocol* self,
                                                       uint64_t* segment, uint64_t* bus,
                                                       uint64_t* device, uint64_t* function);
// Shared by the TCG2 and the CC measurement protocol.
using efi_get_event_log_fn = efi_status(efiapi*)(void* self, uint32_t format,
                                                 efi_physical_address* location,
                                                 efi_physical_address* last_entry,
                                                 uint8_t* truncated);
using apple_get_all_properties_fn = efi_status(efiapi*)(apple_properties_protocol* self,
                                                        void* buffer, uint32_t* size);
inline constexpr uint32_t event_log_format_tcg_1_2 = 1;
// The newer log format, with a digest per hash algorithm in its events. These two numbers are also
// what log_format holds in the installed copy.
inline constexpr uint32_t event_log_format_tcg_2 = 2;
inline constexpr efi_guid measurement_log_table_guid = {
    0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

// Vendor: memory acceptance; its first operation accepts everything pending.
struct memory_acceptance_protocol {
  efi_status(efiapi* AllowUnacceptedMemory)(memory_acceptance_protocol* self);
};

// =============================================================================
// 32-bit layout: pointers, handles and UINTN are four bytes; UINT64 members
// stay eight bytes at eight-byte alignment. Function members are addresses
// handed to the 32-bit call path.
// =============================================================================
namespace ia32 {

using ptr32 = uint32_t;

struct efi_configuration_table {
  // GUIDs have no pointers, so the outer efi_guid is reused unchanged. The pointer shrinks to four
  // bytes and alignment stays at four, giving 20-byte entries with no padding.
  efi_guid VendorGuid;
  ptr32 VendorTable;
};
static_assert(sizeof(efi_configuration_table) == 20);

struct efi_system_table {
  // The names in this namespace hide the 64-bit ones. Inside it efi_system_table means this
  // record, while efi_table_header still comes from the enclosing namespace.
  efi_table_header Hdr;
  ptr32 FirmwareVendor;
  uint32_t FirmwareRevision;
  ptr32 ConsoleInHandle;
  ptr32 ConIn;
  ptr32 ConsoleOutHandle;
  ptr32 ConOut;
  ptr32 StandardErrorHandle;
  ptr32 StdErr;
  ptr32 RuntimeServices;
  ptr32 BootServices;
  // A four-byte count here. Reading it as eight bytes would take in ConfigurationTable as the
  // upper half.
  uint32_t NumberOfTableEntries;
  ptr32 ConfigurationTable;
};
static_assert(offsetof(efi_system_table, FirmwareVendor) == 0x18);
static_assert(offsetof(efi_system_table, ConIn) == 0x24);
static_assert(offsetof(efi_system_table, ConOut) == 0x2c);
static_assert(offsetof(efi_system_table, RuntimeServices) == 0x38);
static_assert(offsetof(efi_system_table, BootServices) == 0x3c);
static_assert(offsetof(efi_system_table, NumberOfTableEntries) == 0x40);
static_assert(offsetof(efi_system_table, ConfigurationTable) == 0x44);

// Same member order as the 64-bit table, at four-byte steps from offset 24.
struct efi_boot_services {
  efi_table_header Hdr;
  // Only the number of names matters to the layout: slot n is at 24 + 4n. HandleProtocol, as slot
  // 16, is at 88, against 24 + 8 x 16 = 152 in the 64-bit table.
  ptr32 RaiseTPL, RestoreTPL;
  ptr32 AllocatePages, FreePages, GetMemoryMap, AllocatePool, FreePool;
  ptr32 CreateEvent, SetTimer, WaitForEvent, SignalEvent, CloseEvent, CheckEvent;
  ptr32 InstallProtocolInterface, ReinstallProtocolInterface, UninstallProtocolInterface;
  ptr32 HandleProtocol, Reserved, RegisterProtocolNotify, LocateHandle, LocateDevicePath;
  ptr32 InstallConfigurationTable, LoadImage, StartImage, Exit, UnloadImage;
  ptr32 ExitBootServices, GetNextMonotonicCount, Stall, SetWatchdogTimer;
  ptr32 ConnectController, DisconnectController, OpenProtocol, CloseProtocol;
  ptr32 OpenProtocolInformation, ProtocolsPerHandle, LocateHandleBuffer, LocateProtocol;
  ptr32 InstallMultipleProtocolInterfaces, UninstallMultipleProtocolInterfaces;
  ptr32 CalculateCrc32, CopyMem, SetMem, CreateEventEx;
};
// The factor is the count of slots before the member, which makes these checks easy to compare
// with the 64-bit offsets: 24 + 4 x 2 here, 24 + 8 x 2 there.
static_assert(offsetof(efi_boot_services, AllocatePages) == 24 + 4 * 2);
static_assert(offsetof(efi_boot_services, HandleProtocol) == 24 + 4 * 16);
static_assert(offsetof(efi_boot_services, Exit) == 24 + 4 * 24);
static_assert(offsetof(efi_boot_services, ExitBootServices) == 24 + 4 * 26);
static_assert(offsetof(efi_boot_services, LocateProtocol) == 24 + 4 * 37);
static_assert(offsetof(efi_boot_services, CreateEventEx) == 24 + 4 * 43);

struct efi_runtime_services {
  efi_table_header Hdr;
  ptr32 GetTime, SetTime, GetWakeupTime, SetWakeupTime;
  ptr32 SetVirtualAddressMap, ConvertPointer;
  ptr32 GetVariable, GetNextVariableName, SetVariable;
  ptr32 GetNextHighMonotonicCount, ResetSystem, UpdateCapsule, QueryCapsuleCapabilities;
  ptr32 QueryVariableInfo;
};
static_assert(offsetof(efi_runtime_services, GetVariable) == 24 + 4 * 6);
static_assert(offsetof(efi_runtime_services, SetVariable) == 24 + 4 * 8);

struct efi_simple_text_output_protocol {
  ptr32 Reset, OutputString, TestString, QueryMode, SetMode, SetAttribute;
  ptr32 ClearScreen, SetCursorPosition, EnableCursor, Mode;
};
static_assert(offsetof(efi_simple_text_output_protocol, OutputString) == 4);

struct efi_loaded_image_protocol {
  uint32_t Revision;
  ptr32 ParentHandle;
  ptr32 SystemTable;
  ptr32 DeviceHandle;
  ptr32 FilePath;
  ptr32 Reserved;
  // At 0x18 against 0x30 in the 64-bit record. The options themselves have the same format on both
  // widths.
  uint32_t LoadOptionsSize;
  ptr32 LoadOptions;
  ptr32 ImageBase;
  // ImageBase ends at 36 and ImageSize needs eight-byte alignment, so these four bytes fill the
  // gap up to 40.
  uint32_t Pad;
  uint64_t ImageSize;
  uint32_t ImageCodeType;
  uint32_t ImageDataType;
  ptr32 Unload;
};
static_assert(offsetof(efi_loaded_image_protocol, DeviceHandle) == 0x0c);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptionsSize) == 0x18);
static_assert(offsetof(efi_loaded_image_protocol, LoadOptions) == 0x1c);
static_assert(offsetof(efi_loaded_image_protocol, ImageSize) == 0x28);

// Revision is a UINT64, so the first method stays at offset 8.
struct efi_file_protocol {
  uint64_t Revision;
  ptr32 Open, Close, Delete, Read, Write, GetPosition, SetPosition, GetInfo, SetInfo, Flush;
};
static_assert(offsetof(efi_file_protocol, Open) == 8);
static_assert(offsetof(efi_file_protocol, Read) == 8 + 4 * 3);
static_assert(offsetof(efi_file_protocol, GetInfo) == 8 + 4 * 7);

struct efi_simple_file_system_protocol {
  uint64_t Revision;
  // Ends at 12, but the 64-bit Revision gives the record an alignment of eight, so sizeof is 16.
  ptr32 OpenVolume;
};
static_assert(offsetof(efi_simple_file_system_protocol, OpenVolume) == 8);

struct efi_rng_protocol {
  ptr32 GetInfo, GetRNG;
};
struct efi_memory_attribute_protocol {
  ptr32 GetMemoryAttributes, SetMemoryAttributes, ClearMemoryAttributes;
};

struct efi_graphics_output_protocol_mode {
  uint32_t MaxMode;
  uint32_t Mode;
  ptr32 Info;
  // Shrinks to a native word, which places FrameBufferBase at 16 without padding. The base stays a
  // 64-bit physical address even under 32-bit firmware.
  uint32_t SizeOfInfo;
  uint64_t FrameBufferBase;
  uint32_t FrameBufferSize;
};
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferBase) == 0x10);
static_assert(offsetof(efi_graphics_output_protocol_mode, FrameBufferSize) == 0x18);
struct efi_graphics_output_protocol {
  ptr32 QueryMode, SetMode, Blt, Mode;
};

struct gcd_memory_space_descriptor {
  uint64_t BaseAddress;
  uint64_t Length;
  uint64_t Capabilities;
  uint64_t Attributes;
  uint32_t GcdMemoryType;
  // The handles follow GcdMemoryType directly, with no gap as in the 64-bit form. The members end
  // at 44 and the record is rounded up to 48.
  ptr32 ImageHandle;
  ptr32 DeviceHandle;
};
static_assert(offsetof(gcd_memory_space_descriptor, GcdMemoryType) == 0x20);

struct efi_dxe_services_table {
  efi_table_header Hdr;
  ptr32 AddMemorySpace, AllocateMemorySpace, FreeMemorySpace, RemoveMemorySpace;
  ptr32 GetMemorySpaceDescriptor, SetMemorySpaceAttributes, GetMemorySpaceMap;
};
static_assert(offsetof(efi_dxe_services_table, GetMemorySpaceDescriptor) == 24 + 4 * 4);
static_assert(offsetof(efi_dxe_services_table, SetMemorySpaceAttributes) == 24 + 4 * 5);
static_assert(sizeof(gcd_memory_space_descriptor) == 0x30);

static_assert(offsetof(efi_boot_services, FreePages) == 24 + 4 * 3);
static_assert(offsetof(efi_boot_services, GetMemoryMap) == 24 + 4 * 4);
static_assert(offsetof(efi_boot_services, AllocatePool) == 24 + 4 * 5);
static_assert(offsetof(efi_boot_services, FreePool) == 24 + 4 * 6);
static_assert(offsetof(efi_boot_services, CreateEvent) == 24 + 4 * 7);
static_assert(offsetof(efi_boot_services, SetTimer) == 24 + 4 * 8);
static_assert(offsetof(efi_boot_services, WaitForEvent) == 24 + 4 * 9);
static_assert(offsetof(efi_boot_services, CloseEvent) == 24 + 4 * 11);
static_assert(offsetof(efi_boot_services, LocateHandle) == 24 + 4 * 19);
static_assert(offsetof(efi_boot_services, LocateDevicePath) == 24 + 4 * 20);
static_assert(offsetof(efi_boot_services, InstallConfigurationTable) == 24 + 4 * 21);
static_assert(offsetof(efi_boot_services, Stall) == 24 + 4 * 28);
static_assert(offsetof(efi_boot_services, DisconnectController) == 24 + 4 * 31);

struct efi_simple_text_input_protocol {
  // Holds an event handle, not a function address, so it is passed to WaitForEvent and not called.
  ptr32 Reset, ReadKeyStroke, WaitForKey;
};
static_assert(offsetof(efi_simple_text_input_protocol, WaitForKey) == 8);

struct efi_device_path_from_text_protocol {
  ptr32 ConvertTextToDeviceNode, ConvertTextToDevicePath;
};
struct efi_load_file2_protocol {
  ptr32 LoadFile;
};
struct efi_uga_draw_protocol {
  ptr32 GetMode, SetMode, Blt;
};

struct efi_pci_io_protocol {
  ptr32 PollMem, PollIo;
  // The read/write pairs are flattened into named slots. PciRead is at 24, after two polling slots
  // and four others, matching Pci.Read at 48 in the 64-bit record.
  ptr32 MemRead, MemWrite, IoRead, IoWrite, PciRead, PciWrite;
  ptr32 CopyMem, Map, Unmap, AllocateBuffer, FreeBuffer, Flush, GetLocation;
  ptr32 Attributes, GetBarAttributes, SetBarAttributes;
  // Eighteen four-byte slots come before it, which ends at 72, already a multiple of eight. Adding
  // or dropping one slot would introduce padding as well as shifting the record.
  uint64_t RomSize;
  ptr32 RomImage;
};
static_assert(offsetof(efi_pci_io_protocol, PciRead) == 0x18);
static_assert(offsetof(efi_pci_io_protocol, PciWrite) == 0x1c);
static_assert(offsetof(efi_pci_io_protocol, GetLocation) == 0x38);
static_assert(offsetof(efi_pci_io_protocol, RomSize) == 0x48);
static_assert(offsetof(efi_pci_io_protocol, RomImage) == 0x50);

static_assert(offsetof(efi_rng_protocol, GetRNG) == 4);
static_assert(offsetof(efi_memory_attribute_protocol, SetMemoryAttributes) == 4);
static_assert(offsetof(efi_memory_attribute_protocol, ClearMemoryAttributes) == 8);
static_assert(offsetof(efi_graphics_output_protocol, Mode) == 12);
static_assert(offsetof(efi_graphics_output_protocol_mode, Info) == 8);

// TCG2 and CC Measurement share the positions of the members used.
struct efi_tcg2_protocol {
  ptr32 GetCapability, GetEventLog, HashLogExtendEvent, SubmitCommand;
  ptr32 GetActivePcrBanks, SetActivePcrBanks, GetResultOfSetActivePcrBanks;
};
struct efi_cc_measurement_protocol {
  ptr32 GetCapability, GetEventLog, HashLogExtendEvent, MapPcrToMrIndex;
};
// GetCapability and GetEventLog come first in both records, so HashLogExtendEvent is at 8 in
// either and the same offset can be used for both.
static_assert(offsetof(efi_tcg2_protocol, HashLogExtendEvent) == 8);
static_assert(offsetof(efi_cc_measurement_protocol, MapPcrToMrIndex) == 12);

// Vendor: the version is a native word, then four native pointers.
struct apple_properties_protocol {
  uint32_t Version;
  ptr32 GetProperty, SetProperty, RemoveProperty, GetAllProperties;
};
static_assert(offsetof(apple_properties_protocol, GetAllProperties) == 16);

struct memory_acceptance_protocol {
  ptr32 AllowUnacceptedMemory;
};

// Every member's place in the IA32 records, written out by hand from the
// firmware's record definitions rather than computed from the structs
// above, so a member dropped, added or swapped there fails here.
#define IA32_AT(rec, field, at) static_assert(offsetof(rec, field) == (at), #rec "." #field)
// Takes the record name as the failure text; the companion macro adds the field name, so a broken
// check names the member that moved.
#define IA32_SIZE(rec, bytes) static_assert(sizeof(rec) == (bytes), #rec)
// These checks stand inside the ia32 namespace, so the bare record names refer to the 32-bit
// versions. Moved outside it, the same lines would test the 64-bit layouts.
IA32_AT(efi_configuration_table, VendorGuid, 0);
IA32_AT(efi_configuration_table, VendorTable, 16);
IA32_SIZE(efi_configuration_table, 20);

IA32_AT(efi_system_table, Hdr, 0);
IA32_AT(efi_system_table, FirmwareVendor, 24);
IA32_AT(efi_system_table, FirmwareRevision, 28);
IA32_AT(efi_system_table, ConsoleInHandle, 32);
IA32_AT(efi_system_table, ConIn, 36);
IA32_AT(efi_system_table, ConsoleOutHandle, 40);
IA32_AT(efi_system_table, ConOut, 44);
IA32_AT(efi_system_table, StandardErrorHandle, 48);
IA32_AT(efi_system_table, StdErr, 52);
IA32_AT(efi_system_table, RuntimeServices, 56);
IA32_AT(efi_system_table, BootServices, 60);
IA32_AT(efi_system_table, NumberOfTableEntries, 64);
IA32_AT(efi_system_table, ConfigurationTable, 68);
// 24 header bytes plus twelve four-byte members give 72. The 64-bit table is larger both from its
// wider pointers and from the padding after FirmwareRevision.
IA32_SIZE(efi_system_table, 72);

IA32_AT(efi_boot_services, RaiseTPL, 24);
IA32_AT(efi_boot_services, RestoreTPL, 28);
IA32_AT(efi_boot_services, AllocatePages, 32);
IA32_AT(efi_boot_services, FreePages, 36);
IA32_AT(efi_boot_services, GetMemoryMap, 40);
IA32_AT(efi_boot_services, AllocatePool, 44);
IA32_AT(efi_boot_services, FreePool, 48);
IA32_AT(efi_boot_services, CreateEvent, 52);
IA32_AT(efi_boot_services, SetTimer, 56);
IA32_AT(efi_boot_services, WaitForEvent, 60);
IA32_AT(efi_boot_services, SignalEvent, 64);
IA32_AT(efi_boot_services, CloseEvent, 68);
IA32_AT(efi_boot_services, CheckEvent, 72);
IA32_AT(efi_boot_services, InstallProtocolInterface, 76);
IA32_AT(efi_boot_services, ReinstallProtocolInterface, 80);
IA32_AT(efi_boot_services, UninstallProtocolInterface, 84);
IA32_AT(efi_boot_services, HandleProtocol, 88);
// Reserved is listed like any other slot, because services after it depend on its four bytes being
// there.
IA32_AT(efi_boot_services, Reserved, 92);
IA32_AT(efi_boot_services, RegisterProtocolNotify, 96);
IA32_AT(efi_boot_services, LocateHandle, 100);
IA32_AT(efi_boot_services, LocateDevicePath, 104);
IA32_AT(efi_boot_services, InstallConfigurationTable, 108);
IA32_AT(efi_boot_services, LoadImage, 112);
IA32_AT(efi_boot_services, StartImage, 116);
IA32_AT(efi_boot_services, Exit, 120);
IA32_AT(efi_boot_services, UnloadImage, 124);
IA32_AT(efi_boot_services, ExitBootServices, 128);
IA32_AT(efi_boot_services, GetNextMonotonicCount, 132);
IA32_AT(efi_boot_services, Stall, 136);
IA32_AT(efi_boot_services, SetWatchdogTimer, 140);
IA32_AT(efi_boot_services, ConnectController, 144);
IA32_AT(efi_boot_services, DisconnectController, 148);
IA32_AT(efi_boot_services, OpenProtocol, 152);
IA32_AT(efi_boot_services, CloseProtocol, 156);
IA32_AT(efi_boot_services, OpenProtocolInformation, 160);
IA32_AT(efi_boot_services, ProtocolsPerHandle, 164);
IA32_AT(efi_boot_services, LocateHandleBuffer, 168);
IA32_AT(efi_boot_services, LocateProtocol, 172);
IA32_AT(efi_boot_services, InstallMultipleProtocolInterfaces, 176);
IA32_AT(efi_boot_services, UninstallMultipleProtocolInterfaces, 180);
IA32_AT(efi_boot_services, CalculateCrc32, 184);
IA32_AT(efi_boot_services, CopyMem, 188);
IA32_AT(efi_boot_services, SetMem, 192);
IA32_AT(efi_boot_services, CreateEventEx, 196);
// 44 slots: 24 + 44 x 4 = 200. The size check covers what the offsets cannot show, namely an extra
// member after the last one listed.
IA32_SIZE(efi_boot_services, 200);

IA32_AT(efi_runtime_services, GetTime, 24);
IA32_AT(efi_runtime_services, SetTime, 28);
IA32_AT(efi_runtime_services, GetWakeupTime, 32);
IA32_AT(efi_runtime_services, SetWakeupTime, 36);
IA32_AT(efi_runtime_services, SetVirtualAddressMap, 40);
IA32_AT(efi_runtime_services, ConvertPointer, 44);
IA32_AT(efi_runtime_services, GetVariable, 48);
IA32_AT(efi_runtime_services, GetNextVariableName, 52);
IA32_AT(efi_runtime_services, SetVariable, 56);
IA32_AT(efi_runtime_services, GetNextHighMonotonicCount, 60);
IA32_AT(efi_runtime_services, ResetSystem, 64);
IA32_AT(efi_runtime_services, UpdateCapsule, 68);
IA32_AT(efi_runtime_services, QueryCapsuleCapabilities, 72);
IA32_AT(efi_runtime_services, QueryVariableInfo, 76);
// Fourteen slots after the header: 24 + 14 x 4 = 80.
IA32_SIZE(efi_runtime_services, 80);

IA32_AT(efi_simple_text_output_protocol, Reset, 0);
IA32_AT(efi_simple_text_output_protocol, OutputString, 4);
IA32_AT(efi_simple_text_output_protocol, TestString, 8);
IA32_AT(efi_simple_text_output_protocol, QueryMode, 12);
IA32_AT(efi_simple_text_output_protocol, SetMode, 16);
IA32_AT(efi_simple_text_output_protocol, SetAttribute, 20);
IA32_AT(efi_simple_text_output_protocol, ClearScreen, 24);
IA32_AT(efi_simple_text_output_protocol, SetCursorPosition, 28);
IA32_AT(efi_simple_text_output_protocol, EnableCursor, 32);
IA32_AT(efi_simple_text_output_protocol, Mode, 36);
IA32_SIZE(efi_simple_text_output_protocol, 40);

IA32_AT(efi_simple_text_input_protocol, Reset, 0);
IA32_AT(efi_simple_text_input_protocol, ReadKeyStroke, 4);
IA32_AT(efi_simple_text_input_protocol, WaitForKey, 8);
IA32_SIZE(efi_simple_text_input_protocol, 12);

IA32_AT(efi_loaded_image_protocol, Revision, 0);
IA32_AT(efi_loaded_image_protocol, ParentHandle, 4);
IA32_AT(efi_loaded_image_protocol, SystemTable, 8);
IA32_AT(efi_loaded_image_protocol, DeviceHandle, 12);
IA32_AT(efi_loaded_image_protocol, FilePath, 16);
IA32_AT(efi_loaded_image_protocol, Reserved, 20);
IA32_AT(efi_loaded_image_protocol, LoadOptionsSize, 24);
IA32_AT(efi_loaded_image_protocol, LoadOptions, 28);
IA32_AT(efi_loaded_image_protocol, ImageBase, 32);
// The jump from 32 to 40 is the explicit Pad member, which has no check of its own.
IA32_AT(efi_loaded_image_protocol, ImageSize, 40);
IA32_AT(efi_loaded_image_protocol, ImageCodeType, 48);
IA32_AT(efi_loaded_image_protocol, ImageDataType, 52);
IA32_AT(efi_loaded_image_protocol, Unload, 56);
// Unload ends at 60; the 64-bit ImageSize makes the compiler round the record up to a multiple of
// eight.
IA32_SIZE(efi_loaded_image_protocol, 64);

IA32_AT(efi_file_protocol, Revision, 0);
IA32_AT(efi_file_protocol, Open, 8);
IA32_AT(efi_file_protocol, Close, 12);
IA32_AT(efi_file_protocol, Delete, 16);
IA32_AT(efi_file_protocol, Read, 20);
IA32_AT(efi_file_protocol, Write, 24);
IA32_AT(efi_file_protocol, GetPosition, 28);
IA32_AT(efi_file_protocol, SetPosition, 32);
IA32_AT(efi_file_protocol, GetInfo, 36);
IA32_AT(efi_file_protocol, SetInfo, 40);
IA32_AT(efi_file_protocol, Flush, 44);
IA32_SIZE(efi_file_protocol, 48);

IA32_AT(efi_simple_file_system_protocol, Revision, 0);
IA32_AT(efi_simple_file_system_protocol, OpenVolume, 8);
IA32_SIZE(efi_simple_file_system_protocol, 16);

IA32_AT(efi_rng_protocol, GetInfo, 0);
IA32_AT(efi_rng_protocol, GetRNG, 4);
IA32_SIZE(efi_rng_protocol, 8);

IA32_AT(efi_memory_attribute_protocol, GetMemoryAttributes, 0);
IA32_AT(efi_memory_attribute_protocol, SetMemoryAttributes, 4);
IA32_AT(efi_memory_attribute_protocol, ClearMemoryAttributes, 8);
IA32_SIZE(efi_memory_attribute_protocol, 12);

IA32_AT(efi_graphics_output_protocol_mode, MaxMode, 0);
IA32_AT(efi_graphics_output_protocol_mode, Mode, 4);
IA32_AT(efi_graphics_output_protocol_mode, Info, 8);
IA32_AT(efi_graphics_output_protocol_mode, SizeOfInfo, 12);
IA32_AT(efi_graphics_output_protocol_mode, FrameBufferBase, 16);
IA32_AT(efi_graphics_output_protocol_mode, FrameBufferSize, 24);
// FrameBufferSize ends at 28, and the last four bytes are tail padding caused by the 64-bit base
// address.
IA32_SIZE(efi_graphics_output_protocol_mode, 32);

IA32_AT(efi_graphics_output_protocol, QueryMode, 0);
IA32_AT(efi_graphics_output_protocol, SetMode, 4);
IA32_AT(efi_graphics_output_protocol, Blt, 8);
IA32_AT(efi_graphics_output_protocol, Mode, 12);
IA32_SIZE(efi_graphics_output_protocol, 16);

IA32_AT(gcd_memory_space_descriptor, BaseAddress, 0);
IA32_AT(gcd_memory_space_descriptor, Length, 8);
IA32_AT(gcd_memory_space_descriptor, Capabilities, 16);
IA32_AT(gcd_memory_space_descriptor, Attributes, 24);
IA32_AT(gcd_memory_space_descriptor, GcdMemoryType, 32);
IA32_AT(gcd_memory_space_descriptor, ImageHandle, 36);
IA32_AT(gcd_memory_space_descriptor, DeviceHandle, 40);
IA32_SIZE(gcd_memory_space_descriptor, 48);

IA32_AT(efi_dxe_services_table, AddMemorySpace, 24);
IA32_AT(efi_dxe_services_table, AllocateMemorySpace, 28);
IA32_AT(efi_dxe_services_table, FreeMemorySpace, 32);
IA32_AT(efi_dxe_services_table, RemoveMemorySpace, 36);
IA32_AT(efi_dxe_services_table, GetMemorySpaceDescriptor, 40);
IA32_AT(efi_dxe_services_table, SetMemorySpaceAttributes, 44);
IA32_AT(efi_dxe_services_table, GetMemorySpaceMap, 48);

IA32_AT(efi_device_path_from_text_protocol, ConvertTextToDeviceNode, 0);
IA32_AT(efi_device_path_from_text_protocol, ConvertTextToDevicePath, 4);
IA32_AT(efi_load_file2_protocol, LoadFile, 0);
IA32_AT(efi_uga_draw_protocol, GetMode, 0);
IA32_AT(efi_uga_draw_protocol, SetMode, 4);
// All three slots are checked although GetMode is the one with a typed form in the 64-bit record.
IA32_AT(efi_uga_draw_protocol, Blt, 8);
IA32_SIZE(efi_uga_draw_protocol, 12);

IA32_AT(efi_pci_io_protocol, PollMem, 0);
IA32_AT(efi_pci_io_protocol, PollIo, 4);
IA32_AT(efi_pci_io_protocol, MemRead, 8);
IA32_AT(efi_pci_io_protocol, MemWrite, 12);
IA32_AT(efi_pci_io_protocol, IoRead, 16);
IA32_AT(efi_pci_io_protocol, IoWrite, 20);
IA32_AT(efi_pci_io_protocol, PciRead, 24);
IA32_AT(efi_pci_io_protocol, PciWrite, 28);
IA32_AT(efi_pci_io_protocol, CopyMem, 32);
IA32_AT(efi_pci_io_protocol, Map, 36);
IA32_AT(efi_pci_io_protocol, Unmap, 40);
IA32_AT(efi_pci_io_protocol, AllocateBuffer, 44);
IA32_AT(efi_pci_io_protocol, FreeBuffer, 48);
IA32_AT(efi_pci_io_protocol, Flush, 52);
IA32_AT(efi_pci_io_protocol, GetLocation, 56);
IA32_AT(efi_pci_io_protocol, Attributes, 60);
IA32_AT(efi_pci_io_protocol, GetBarAttributes, 64);
IA32_AT(efi_pci_io_protocol, SetBarAttributes, 68);
IA32_AT(efi_pci_io_protocol, RomSize, 72);
// At 80 because RomSize takes eight bytes from 72. It ends at 84, and the record is padded to 88.
IA32_AT(efi_pci_io_protocol, RomImage, 80);
IA32_SIZE(efi_pci_io_protocol, 88);

IA32_AT(efi_tcg2_protocol, GetCapability, 0);
IA32_AT(efi_tcg2_protocol, GetEventLog, 4);
IA32_AT(efi_tcg2_protocol, HashLogExtendEvent, 8);
IA32_AT(efi_tcg2_protocol, SubmitCommand, 12);
IA32_AT(efi_tcg2_protocol, GetActivePcrBanks, 16);
IA32_AT(efi_tcg2_protocol, SetActivePcrBanks, 20);
IA32_AT(efi_tcg2_protocol, GetResultOfSetActivePcrBanks, 24);
IA32_AT(efi_cc_measurement_protocol, GetCapability, 0);
IA32_AT(efi_cc_measurement_protocol, GetEventLog, 4);
IA32_AT(efi_cc_measurement_protocol, HashLogExtendEvent, 8);
// Same offset as SubmitCommand in the TCG2 record, so code handling both protocols must know which
// one it has before using slot 12.
IA32_AT(efi_cc_measurement_protocol, MapPcrToMrIndex, 12);

IA32_AT(apple_properties_protocol, Version, 0);
IA32_AT(apple_properties_protocol, GetProperty, 4);
IA32_AT(apple_properties_protocol, SetProperty, 8);
IA32_AT(apple_properties_protocol, RemoveProperty, 12);
IA32_AT(apple_properties_protocol, GetAllProperties, 16);
IA32_AT(memory_acceptance_protocol, AllowUnacceptedMemory, 0);
#undef IA32_AT
#undef IA32_SIZE

}  // namespace ia32
// =============================================================================
// Records of this system that the stub installs as configuration tables.
// =============================================================================

// The firmware memory map with its header; installed under
// boot_memory_map_table_guid for the kernel proper, so the layout is fixed.
struct memory_map_record {
  // Can be passed straight to GetMemoryMap as its in/out size. After a call it no longer tells how
  // much room there is, so set it back from capacity_bytes before fetching the map again.
  uint64_t map_bytes;          // in: room for descriptors; out: bytes written
  uint64_t descriptor_size;
  uint32_t descriptor_version;
  // Written out so that memory_map_key is at 24 by declaration and the eight-byte members stay
  // aligned.
  uint32_t pad;
  // Belongs to the descriptors stored in this record. Refresh both together, because
  // ExitBootServices refuses a key that no longer matches the current map.
  uint64_t memory_map_key;
  // The extra room absorbs descriptors that appear after probing, including those caused by
  // allocating this record. A probe of 4800 bytes with 48-byte descriptors gives 4800 + 8 x 48 =
  // 5184.
  uint64_t capacity_bytes;     // probed size plus eight descriptors
  // Bytes rather than firmware_memory_descriptor elements, because the stride is descriptor_size
  // and is known at run time; indexing a typed array would step by 40.
  uint8_t descriptors[];
};
static_assert(offsetof(memory_map_record, descriptor_size) == 8);
static_assert(offsetof(memory_map_record, descriptor_version) == 16);
static_assert(offsetof(memory_map_record, memory_map_key) == 24);
static_assert(offsetof(memory_map_record, capacity_bytes) == 32);
static_assert(offsetof(memory_map_record, descriptors) == 40);
// Added to the capacity to get the allocation size: 40 + 5184 = 5224 bytes in the example above.
// It must follow any change to the fields before descriptors.
inline constexpr uint64_t memory_map_record_header = 40;

// The copy of the firmware's measurement log, installed under
// measurement_log_table_guid; three zero bytes follow the log.
struct __attribute__((packed)) measurement_log_copy {
  // Length of log_bytes, leaving out this header and the three trailing zero bytes.
  uint32_t log_size;
  // Lets a reader who later combines this copy with the final events table skip the events that
  // are in both.
  uint32_t final_events_size;  // final events already present at copy time
  uint8_t log_format;          // 1: TCG 1.2, 2: crypto-agile
  // Starts at the odd offset 9, right after the one-byte format, so multi-byte values in the log
  // may be unaligned and should be read with that in mind.
  uint8_t log_bytes[];
};
static_assert(offsetof(measurement_log_copy, log_format) == 8);
static_assert(offsetof(measurement_log_copy, log_bytes) == 9);
// The nine header bytes plus the three zero bytes after the log. A 1000-byte log needs an
// allocation of 1012 bytes.
inline constexpr uint64_t measurement_log_copy_slack = 12;

}  // namespace uefi
