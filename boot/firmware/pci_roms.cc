// Option ROMs and device properties. Neither step can fail the boot: each
// problem is reported and the device (or the blob) left out.
#include "boot/firmware/pci_roms.h"

#include "boot/abi/uefi.h"
#include "boot/arch/arch.h"
#include "boot/extract/data_node_walk.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/memory.h"
#include "boot/firmware/services.h"

using namespace bootabi;
using namespace uefi;

extern "C" {

namespace {

// Fetches of the properties blob before a firmware that keeps answering
// "too small" is given up on.
constexpr unsigned properties_fetch_rounds = 4;

// The list's last node (bounded walk: the loader's list may loop), or null.
boot_data_node* data_list_last(boot_param_page* page) {
  data_node_walk walk;
  data_node_walk_start(&walk, page->header_copy.boot_data_list);
  while (data_node_walk_next(&walk)) {
  }
  return walk.current ? static_cast<boot_data_node*>(arch::physical(walk.current)) : nullptr;
}

void data_list_append(boot_param_page* page, boot_data_node** last, boot_data_node* node) {
  uint64_t address = reinterpret_cast<uint64_t>(node);
  if (*last)
    (*last)->next_node = address;
  else
    page->header_copy.boot_data_list = address;
  *last = node;
}

// One ROM node, or null when the device has none or it cannot be read.
pci_rom_node* rom_node_of(efi_handle handle) {
  void* interface = nullptr;
  if (efi::handle_protocol(handle, &pci_io_protocol_guid, &interface) != EFI_SUCCESS ||
      interface == nullptr)
    return nullptr;
  void* pci = interface;
  uint64_t rom_size = efi::pci_rom_size(pci);
  const void* rom_image = efi::pci_rom_image(pci);
  if (rom_size == 0 || rom_size > pci_rom_size_limit || rom_image == nullptr) return nullptr;

  void* pool = nullptr;
  if (efi::allocate_pool(EfiLoaderData, rom_size + sizeof(pci_rom_node), &pool) != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to allocate memory for 'rom'\n");
    return nullptr;
  }
  uint8_t* raw = static_cast<uint8_t*>(pool);
  pci_rom_node* rom = static_cast<pci_rom_node*>(pool);
  bytes_fill(raw, 0, sizeof(pci_rom_node));
  rom->node_type = node_pci_rom;
  rom->data_length = static_cast<uint32_t>(rom_size + sizeof(pci_rom_node) - sizeof(boot_data_node));
  rom->next_node = 0;
  rom->rom_length = rom_size;

  auto read = efi::pci_config_read;
  auto location = efi::pci_get_location;
  const char* failure = nullptr;
  if (read(pci, EfiPciIoWidthUint16, 0, 1, raw + offsetof(pci_rom_node, vendor)) != EFI_SUCCESS)
    failure = "vendor";
  else if (read(pci, EfiPciIoWidthUint16, 2, 1, raw + offsetof(pci_rom_node, devid)) !=
           EFI_SUCCESS)
    failure = "devid";
  if (failure) {
    stub_log_printf(STUB_ERROR "Failed to read rom->%s\n", failure);
    efi::free_pool(pool);
    return nullptr;
  }
  auto field = [&](size_t offset) { return reinterpret_cast<uint64_t*>(raw + offset); };
  if (location(pci, field(offsetof(pci_rom_node, pci_segment)),
               field(offsetof(pci_rom_node, pci_bus)), field(offsetof(pci_rom_node, pci_device)),
               field(offsetof(pci_rom_node, pci_function))) != EFI_SUCCESS) {
    efi::free_pool(pool);
    return nullptr;
  }
  boot_memcpy(raw + sizeof(pci_rom_node), rom_image, rom_size);
  return rom;
}

bool vendor_is_apple(const char16* vendor) {
  static constexpr char apple[] = "Apple";
  if (vendor == nullptr) return false;
  for (unsigned i = 0; i < sizeof apple; ++i)
    if (vendor[i] != static_cast<uint8_t>(apple[i])) return false;
  return true;
}

}  // namespace

void option_roms_step(boot_param_page* page) {
  uint64_t size = 0;
  if (efi::locate_handle(ByProtocol, &pci_io_protocol_guid, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return;
  void* list = nullptr;
  uint64_t probed = size;
  if (efi::allocate_pool(EfiLoaderData, size, &list) != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  // The count is what this call filled in, never more than the list holds.
  if (efi::locate_handle(ByProtocol, &pci_io_protocol_guid, &size, list) != EFI_SUCCESS ||
      size > probed) {
    efi::free_pool(list);
    return;
  }

  boot_data_node* last = data_list_last(page);
  uint64_t count = size / efi::native_bytes();
  for (uint64_t i = 0; i < count; ++i) {
    pci_rom_node* rom = rom_node_of(efi::handle_at(list, i));
    if (rom) data_list_append(page, &last, reinterpret_cast<boot_data_node*>(rom));
  }
  efi::free_pool(list);
}

void device_properties_step(boot_param_page* page) {
  if (!vendor_is_apple(efi::firmware_vendor())) return;
  void* interface = nullptr;
  if (efi::locate_protocol(&apple_properties_protocol_guid, &interface) != EFI_SUCCESS ||
      interface == nullptr)
    return;
  void* properties = interface;
  if (efi::apple_properties_version(properties) != apple_properties_version) {
    stub_log_printf(STUB_ERROR "Unsupported properties proto version\n");
    return;
  }

  auto get_all = efi::apple_get_all_properties;
  uint32_t count = 0;
  get_all(properties, nullptr, &count);
  if (count == 0) return;
  // A firmware that keeps asking for more, or for no more than it had,
  // would hold the loop for ever: a few growing rounds, then give up.
  boot_data_node* node = nullptr;
  efi_status status = EFI_BUFFER_TOO_SMALL;
  uint32_t given = 0;
  for (unsigned round = 0; status == EFI_BUFFER_TOO_SMALL; ++round) {
    if (node != nullptr) {
      efi::free_pool(node);
      node = nullptr;
      if (count <= given || round == properties_fetch_rounds) return;
    }
    void* pool = nullptr;
    if (efi::allocate_pool(EfiLoaderData, uint64_t{count} + sizeof(boot_data_node), &pool) !=
        EFI_SUCCESS) {
      stub_log_printf(STUB_ERROR "Failed to allocate memory for 'properties'\n");
      return;
    }
    node = static_cast<boot_data_node*>(pool);
    given = count;
    status = get_all(properties, node->data, &count);
  }
  // Whatever a failed call left in the buffer is not a properties blob, and
  // a count beyond the buffer describes bytes that are not there.
  if (status != EFI_SUCCESS || count > given) {
    efi::free_pool(node);
    return;
  }
  node->next_node = 0;
  node->node_type = node_apple_properties;
  node->data_length = count;
  boot_data_node* last = data_list_last(page);
  data_list_append(page, &last, node);
}

}  // extern "C"
