// Loading the initial RAM disk and the files named in the load options.
#include "boot/firmware/initrd.h"

#include "boot/firmware/firmware_memory.h"
#include "boot/firmware/stub_console.h"
#include "boot/firmware/stub_options.h"
#include "boot/firmware/stub_state.h"
#include "boot/firmware/tpm_measure.h"
#include "boot/support/memory.h"
#include "boot/firmware/services.h"

using namespace uefi;

extern "C" {

// Gathers the initial RAM disk into memory and announces it through a firmware configuration
// table. load_initial_ramdisk first asks for a LoadFile2 provider at a vendor media path; if there
// is none, load_option_files collects the files named by initrd= in the load options. There
// next_item cuts out one name at a time, open_item_volume finds the volume for it, and the
// contents are joined in one buffer in option order. This pointer caches the text-to-path protocol
// from one name to the next.
efi_device_path_from_text_protocol* device_path_text_protocol;

}  // extern "C"

namespace {

const vendor_media_device_path initrd_media_path = {
    {device_path_media_type, device_path_media_vendor_subtype, 20},
    initrd_media_guid,
    {device_path_end_type, device_path_end_entire_subtype, 4},
};

// Unwrapped load options may lie at an odd address: byte loads only.
inline uint16_t unit_at(const uint8_t* bytes, uint32_t i) {
  return static_cast<uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
}

// Rounds up to whole pages: with 4096-byte pages 4097 becomes 8192, and 0 stays 0. The sum would
// wrap near the top of the range, so load_option_files bounds its total first.
inline uint64_t page_round(uint64_t n) {
  return (n + efi_page_size - 1) & ~(efi_page_size - 1);
}

// Where the search for the next item resumes, and the name it found.
struct option_item {
  // Counted in 16-bit units, not bytes. It lies past the matched prefix, so each search starts
  // further on and the scan comes to an end.
  uint32_t next;
  char16 name[file_name_units];
};

// The next prefix match at or after `from` with at least one unit behind
// it; false when there is none.
bool next_item(const uint8_t* options, uint32_t count, const char16* prefix,
               uint32_t prefix_bytes, uint32_t from, option_item* item) {
  const uint8_t* wanted = reinterpret_cast<const uint8_t*>(prefix);
  uint32_t prefix_units = (prefix_bytes + 1) / 2;
  // Testing i < count first keeps the unsigned difference from wrapping. With initrd= (7 units) at
  // least 8 units must be left, so a prefix that ends the options matches nothing.
  for (uint32_t i = from; i < count && count - i > prefix_units; ++i) {
    if (bytes_differ(options + 2 * i, wanted, prefix_bytes) != 0) continue;
    uint32_t p = i + prefix_units;
    while (p < count && (unit_at(options, p) == '/' || unit_at(options, p) == '\\')) ++p;
    uint32_t n = 0;
    // A name stops at a NUL, space or newline, which is consumed, or when the array has room left
    // only for the terminator; the next search then resumes inside the overlong name.
    while (p < count && n < file_name_units - 1) {
      uint16_t c = unit_at(options, p);
      if (c == 0 || c == ' ' || c == '\n') {
        ++p;
        break;
      }
      item->name[n++] = c;
      ++p;
    }
    item->name[n] = 0;
    item->next = p;
    return true;
  }
  return false;
}

// A volume for the name: the device its text names when the firmware can
// convert it, else the device the image came from. On success *name may
// have been replaced by the path that remains on that device.
efi_status open_item_volume(efi_loaded_image_protocol* image, char16* name,
                            efi_file_protocol** volume) {
  if (device_path_text_protocol == nullptr) {
    void* found = nullptr;
    if (efi::locate_protocol(&device_path_from_text_protocol_guid, &found) ==
        EFI_SUCCESS)
      device_path_text_protocol = static_cast<efi_device_path_from_text_protocol*>(found);
  }
  if (efi_device_path_from_text_protocol* text = device_path_text_protocol) {
    auto* path = static_cast<efi_device_path_node*>(efi::convert_text_to_device_path(text, name));
    // The lookup moves remaining forward inside path, past the part that matched a device. Both
    // point into one allocation, so path may be freed only after the last read through remaining.
    efi_device_path_node* remaining = path;
    efi_handle handle = nullptr;
    void* fs = nullptr;
    efi_status status = EFI_NOT_FOUND;
    if (path != nullptr &&
        efi::locate_device_path(&simple_file_system_protocol_guid, &remaining, &handle) ==
            EFI_SUCCESS &&
        efi::handle_protocol(handle, &simple_file_system_protocol_guid, &fs) == EFI_SUCCESS) {
      if (remaining->Type != device_path_media_type ||
          remaining->SubType != device_path_media_file_path_subtype) {
        stub_log_printf(STUB_WARNING "Unexpected device path node type: (%x, %x)\n",
                        remaining->Type, remaining->SubType);
        efi::free_pool(path);
        return EFI_LOAD_ERROR;
      }
      // A node too short to hold its own header names no file: opening the
      // empty name would open the volume's root instead.
      if (remaining->Length < 4) {
        stub_log_printf(STUB_ERROR "Failed to open file: %ls\n",
                        reinterpret_cast<const wchar_t*>(name));
        efi::free_pool(path);
        return EFI_LOAD_ERROR;
      }
      // The node's path, cut to leave room for the terminator.
      uint32_t bytes = remaining->Length - 4u;
      if (bytes > 2 * (file_name_units - 1)) bytes = 2 * (file_name_units - 1);
      const uint8_t* text_bytes = reinterpret_cast<const uint8_t*>(remaining) + 4;
      uint32_t n = 0;
      for (; n < bytes / 2; ++n) name[n] = unit_at(text_bytes, n);
      name[n] = 0;
      efi::free_pool(path);
      status = efi::open_volume(fs, reinterpret_cast<void**>(volume));
      if (status == EFI_SUCCESS) return EFI_SUCCESS;
      stub_log_printf(STUB_ERROR "Failed to open volume\n");
      // These two errors fall through to the image's own device, while others end the load. By now
      // name holds the path taken from the node, and that is what will be opened there.
      if (status != EFI_UNSUPPORTED && status != EFI_NOT_FOUND) return status;
    } else if (path != nullptr) {
      efi::free_pool(path);
    }
  }

  void* fs = nullptr;
  efi_status status =
      efi::handle_protocol(efi::loaded_image_device(image), &simple_file_system_protocol_guid, &fs);
  if (status != EFI_SUCCESS) {
    stub_log_printf(STUB_ERROR "Failed to handle fs_proto\n");
    return status;
  }
  status = efi::open_volume(fs, reinterpret_cast<void**>(volume));
  if (status != EFI_SUCCESS) stub_log_printf(STUB_ERROR "Failed to open volume\n");
  return status;
}

}  // namespace

extern "C" {

// Joins the named files into one page allocation. On success the caller owns it; on failure it is
// freed here and *base and *size stay unwritten.
efi_status load_option_files(efi_loaded_image_protocol* image, const char16* prefix,
                             uint32_t prefix_bytes, uint64_t soft_limit, uint64_t hard_limit,
                             uint64_t* base, uint64_t* size) {
  if (base == nullptr || size == nullptr) return EFI_INVALID_PARAMETER;
  const void* options = efi::loaded_image_options(image);
  uint32_t options_size = efi::loaded_image_options_size(image);
  unwrap_load_option_payload(&options, &options_size);
  const uint8_t* bytes = static_cast<const uint8_t*>(options);
  uint32_t count = bytes ? options_size / 2 : 0;
  uint64_t chunk = opt_nochunk ? ~0ull : file_read_chunk;

  // allocated is the byte count buffer was requested with, total the bytes of the files read in
  // full. allocated lags behind when a file fits into the last page, but both still round to the
  // same number of pages.
  uint64_t buffer = 0, allocated = 0, total = 0;
  efi_status status = EFI_SUCCESS;
  option_item item;
  for (uint32_t from = 0; next_item(bytes, count, prefix, prefix_bytes, from, &item);
       from = item.next) {
    efi_file_protocol* volume = nullptr;
    status = open_item_volume(image, item.name, &volume);
    if (status != EFI_SUCCESS) break;
    for (char16* c = item.name; *c; ++c)
      if (*c == '/') *c = '\\';

    efi_file_protocol* file = nullptr;
    status = efi::file_open(volume, reinterpret_cast<void**>(&file), item.name, EFI_FILE_MODE_READ,
                            0);
    if (status != EFI_SUCCESS) {
      // The formatter reads %ls as UTF-16.
      stub_log_printf(STUB_ERROR "Failed to open file: %ls\n",
                      reinterpret_cast<const wchar_t*>(item.name));
      efi::file_close(volume);
      break;
    }

    alignas(8) uint8_t info[file_info_buffer_size];
    uint64_t info_size = sizeof info;
    status = efi::file_get_info(file, &file_info_guid, &info_size, info);
    // Only a record that reaches past FileSize says how long the file is.
    constexpr uint64_t size_field_end = offsetof(efi_file_info, FileSize) + 8;
    if (status == EFI_SUCCESS && info_size < size_field_end) status = EFI_LOAD_ERROR;
    uint64_t file_size = 0;
    if (status == EFI_SUCCESS) file_size = reinterpret_cast<efi_file_info*>(info)->FileSize;
    uint64_t new_total = 0;
    if (status != EFI_SUCCESS) {
      stub_log_printf(STUB_ERROR "Failed to get file info\n");
    } else if (__builtin_add_overflow(total, file_size, &new_total) ||
               new_total > ~0ull - efi_page_size) {
      stub_log_printf(STUB_ERROR "Failed to allocate memory for files\n");
      status = EFI_OUT_OF_RESOURCES;
    } else if (page_round(new_total) > page_round(total)) {
      // New pages are needed only when the rounded size grows: going from 5000 to 8000 bytes stays
      // within two 4096-byte pages and appends in place. Otherwise the new block is obtained
      // before the old one is given up, so both exist during the copy.
      uint64_t fresh = 0;
      if (soft_limit < hard_limit) {
        status = alloc_pages_below_limit(new_total, &fresh, soft_limit);
        // Only a shortage of memory below the soft limit earns a second try up to the hard limit;
        // other errors stand.
        if (status == EFI_OUT_OF_RESOURCES)
          status = alloc_pages_below_limit(new_total, &fresh, hard_limit);
      } else {
        status = alloc_pages_below_limit(new_total, &fresh, hard_limit);
      }
      if (status != EFI_SUCCESS) {
        stub_log_printf(STUB_ERROR "Failed to allocate memory for files\n");
      } else {
        if (total != 0)
          boot_memcpy(reinterpret_cast<void*>(fresh), reinterpret_cast<void*>(buffer), total);
        free_page_range(allocated, buffer);
        buffer = fresh;
        allocated = new_total;
      }
    }

    // The firmware must move on and stay inside the request: a read that
    // returns nothing or more than asked would never end or overrun.
    for (uint64_t done = 0; status == EFI_SUCCESS && done < file_size;) {
      uint64_t want = file_size - done < chunk ? file_size - done : chunk;
      // got carries the wanted count in and the delivered count out, so a short read just leads to
      // another round from the new offset.
      uint64_t got = want;
      status = efi::file_read(file, &got, reinterpret_cast<void*>(buffer + total + done));
      if (status == EFI_SUCCESS && (got == 0 || got > want)) status = EFI_LOAD_ERROR;
      if (status != EFI_SUCCESS) stub_log_printf(STUB_ERROR "Failed to read file\n");
      done += got;
    }
    efi::file_close(file);
    efi::file_close(volume);
    if (status != EFI_SUCCESS) break;
    total = new_total;
  }

  if (status != EFI_SUCCESS) {
    free_page_range(allocated, buffer);
    return status;
  }
  *base = buffer;
  *size = total;
  // A zero total means that no name was found or that the files were empty. No pages were
  // allocated then, and load_initial_ramdisk takes EFI_NOT_READY as having no RAM disk.
  return total != 0 ? EFI_SUCCESS : EFI_NOT_READY;
}

efi_status load_initial_ramdisk(efi_loaded_image_protocol* image, uint64_t soft_limit,
                                uint64_t hard_limit, initrd_table_record** record) {
  // *record stays null unless a table gets installed, which lets the caller tell success without a
  // RAM disk from success with one.
  if (record) *record = nullptr;
  if (opt_noinitrd) return EFI_SUCCESS;

  uint64_t base = 0, size = 0, allocated = 0;
  efi_device_path_node* remaining =
      const_cast<efi_device_path_node*>(&initrd_media_path.vendor);
  efi_handle handle = nullptr;
  void* found = nullptr;
  efi_status status = efi::locate_device_path(&load_file2_protocol_guid, &remaining, &handle);
  if (status == EFI_SUCCESS) status = efi::handle_protocol(handle, &load_file2_protocol_guid, &found);
  if (status == EFI_SUCCESS) {
    // A probe without a buffer has to answer EFI_BUFFER_TOO_SMALL and set size. Even plain success
    // is refused, since it announces no length to allocate.
    if (efi::load_file(found, remaining, 0, &size, nullptr) != EFI_BUFFER_TOO_SMALL) {
      status = EFI_LOAD_ERROR;
      goto failed;
    }
    status = alloc_pages_below_limit(size, &base, hard_limit);
  }
  if (status == EFI_SUCCESS) {
    // load_file may change size, so the amount to free is kept apart.
    allocated = size;
    status = efi::load_file(found, remaining, 0, &size, reinterpret_cast<void*>(base));
    // More than the probe announced would already lie past the pages.
    if (status != EFI_SUCCESS || size > allocated) {
      free_page_range(allocated, base);
      status = EFI_LOAD_ERROR;
      goto failed;
    }
    stub_log_printf(STUB_INFO "Loaded initrd from VEMRA_EFI_INITRD_MEDIA_GUID device path\n");
    // A failed measurement costs only the log line; the RAM disk is used all the same.
    if (size != 0 && tpm_measure_tagged_data(base, size, tagged_event_initrd) == EFI_SUCCESS)
      stub_log_printf(STUB_INFO "Measured initrd data into PCR 9\n");
  } else if (status != EFI_NOT_FOUND) {
    goto failed;
  } else {
    if (image == nullptr) return EFI_SUCCESS;
    static constexpr char16 initrd_prefix[] = {'i', 'n', 'i', 't', 'r', 'd', '='};
    status = load_option_files(image, initrd_prefix, sizeof initrd_prefix, soft_limit,
                               hard_limit, &base, &size);
    if (status == EFI_UNSUPPORTED || status == EFI_NOT_READY) return EFI_SUCCESS;
    if (status != EFI_SUCCESS) goto failed;
    allocated = size;
    stub_log_printf(STUB_INFO "Loaded initrd from command line option\n");
  }

  {
    void* pool = nullptr;
    status = efi::allocate_pool(EfiLoaderData, sizeof(initrd_table_record), &pool);
    if (status == EFI_SUCCESS) {
      auto* table = static_cast<initrd_table_record*>(pool);
      table->base = base;
      table->size = size;
      status = efi::install_configuration_table(&initrd_media_guid, table);
      // Once installed, the configuration table refers to this record and the record to the pages,
      // so neither is freed. On failure both are given back below.
      if (status == EFI_SUCCESS) {
        if (record) *record = table;
        return EFI_SUCCESS;
      }
      efi::free_pool(pool);
    }
    free_page_range(allocated, base);
  }

// Each path to this label has already returned its pages or never obtained them, so only the
// report is left.
failed:
  stub_log_printf(STUB_ERROR "Failed to load initrd: 0x%lx\n", status);
  return status;
}

}  // extern "C"
