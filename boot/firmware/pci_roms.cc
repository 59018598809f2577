// Option ROMs and device properties. Neither step can fail the boot: each
// problem is reported and the device (or the blob) left out.
#include "boot/firmware/pci_roms.h"

#include "boot/abi/uefi.h"
#include "boot/arch/arch.h"
#include "boot/extract/data_node_walk.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_state.h"
#include "boot/support/memory.h"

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

efi_handle handle_at(const uint8_t* list, uint64_t i) {
  if (firmware_is_64bit) return reinterpret_cast<efi_handle const*>(list)[i];
  return reinterpret_cast<efi_handle>(uint64_t{reinterpret_cast<const uint32_t*>(list)[i]});
}

// One ROM node, or null when the device has none or it cannot be read.
pci_rom_node* rom_node_of(efi_boot_services* bs, efi_handle handle) {
  void* interface = nullptr;
  if (bs->HandleProtocol(handle, &pci_io_protocol_guid, &interface) != EFI_SUCCESS ||
      interface == nullptr)
    return nullptr;
  efi_pci_io_protocol* pci = static_cast<efi_pci_io_protocol*>(interface);
  uint64_t rom_size = pci->RomSize;
  const void* rom_image = pci->RomImage;
  if (rom_size == 0 || rom_size > pci_rom_size_limit || rom_image == nullptr) return nullptr;

  void* pool = nullptr;
  if (bs->AllocatePool(EfiLoaderData, rom_size + sizeof(pci_rom_node), &pool) != EFI_SUCCESS) {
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

  auto read = reinterpret_cast<efi_pci_io_config_access_fn>(pci->Pci.Read);
  auto location = reinterpret_cast<efi_pci_io_get_location_fn>(pci->GetLocation);
  const char* failure = nullptr;
  if (read(pci, EfiPciIoWidthUint16, 0, 1, raw + offsetof(pci_rom_node, vendor)) != EFI_SUCCESS)
    failure = "vendor";
  else if (read(pci, EfiPciIoWidthUint16, 2, 1, raw + offsetof(pci_rom_node, devid)) !=
           EFI_SUCCESS)
    failure = "devid";
  if (failure) {
    stub_log_printf(STUB_ERROR "Failed to read rom->%s\n", failure);
    bs->FreePool(pool);
    return nullptr;
  }
  auto field = [&](size_t offset) { return reinterpret_cast<uint64_t*>(raw + offset); };
  if (location(pci, field(offsetof(pci_rom_node, pci_segment)),
               field(offsetof(pci_rom_node, pci_bus)), field(offsetof(pci_rom_node, pci_device)),
               field(offsetof(pci_rom_node, pci_function))) != EFI_SUCCESS) {
    bs->FreePool(pool);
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
  efi_boot_services* bs = firmware_boot_services();
  uint64_t size = 0;
  if (bs->LocateHandle(ByProtocol, &pci_io_protocol_guid, nullptr, &size, nullptr) !=
      EFI_BUFFER_TOO_SMALL)
    return;
  void* list = nullptr;
  uint64_t probed = size;
  if (bs->AllocatePool(EfiLoaderData, size, &list) != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  // The count is what this call filled in, never more than the list holds.
  if (bs->LocateHandle(ByProtocol, &pci_io_protocol_guid, nullptr, &size,
                       static_cast<efi_handle*>(list)) != EFI_SUCCESS ||
      size > probed) {
    bs->FreePool(list);
    return;
  }

  boot_data_node* last = data_list_last(page);
  uint64_t count = size / (firmware_is_64bit ? 8 : 4);
  for (uint64_t i = 0; i < count; ++i) {
    pci_rom_node* rom = rom_node_of(bs, handle_at(static_cast<const uint8_t*>(list), i));
    if (rom) data_list_append(page, &last, reinterpret_cast<boot_data_node*>(rom));
  }
  bs->FreePool(list);
}

void device_properties_step(boot_param_page* page) {
  if (!vendor_is_apple(firmware_system_table->FirmwareVendor)) return;
  efi_boot_services* bs = firmware_boot_services();
  void* interface = nullptr;
  if (bs->LocateProtocol(&apple_properties_protocol_guid, nullptr, &interface) != EFI_SUCCESS ||
      interface == nullptr)
    return;
  apple_properties_protocol* properties = static_cast<apple_properties_protocol*>(interface);
  uint64_t version = properties->Version;
  if (!firmware_is_64bit) version &= 0xffffffffull;  // a native word there
  if (version != apple_properties_version) {
    stub_log_printf(STUB_ERROR "Unsupported properties proto version\n");
    return;
  }

  auto get_all = reinterpret_cast<apple_get_all_properties_fn>(properties->GetAllProperties);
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
      bs->FreePool(node);
      node = nullptr;
      if (count <= given || round == properties_fetch_rounds) return;
    }
    void* pool = nullptr;
    if (bs->AllocatePool(EfiLoaderData, uint64_t{count} + sizeof(boot_data_node), &pool) !=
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
    bs->FreePool(node);
    return;
  }
  node->next_node = 0;
  node->node_type = node_apple_properties;
  node->data_length = count;
  boot_data_node* last = data_list_last(page);
  data_list_append(page, &last, node);
}

}  // extern "C"
