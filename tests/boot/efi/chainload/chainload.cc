// A small x64 EFI application that plays a firmware-based boot loader: it
// reads \bootimage from its own volume, loads the protected-mode part at a
// 2 MiB boundary with the whole extraction footprint reserved, fills a boot
// parameters page from the image's loader header, and calls the 64-bit
// handover entry (L + handover_entry_offset + 0x200). The command line is
// the text of its own load options after the first word.
#include <stddef.h>
#include <stdint.h>

#include "boot/abi/boot_param_page.h"
#include "boot/abi/uefi.h"

using namespace uefi;

namespace {

// Set first thing in efi_main, because print, and fail through it, reach the console by this
// pointer.
efi_system_table* st;

// Widens each byte to a 16-bit character and sends CR LF for a newline. One pass adds at most two
// units to an index of at most 120, so the terminator lands at 122 or below, inside the 128.
void print(const char* text) {
  char16 buffer[128];
  unsigned i = 0;
  for (const char* p = text; *p; ++p) {
    if (*p == '\n') buffer[i++] = '\r';
    buffer[i++] = static_cast<uint8_t>(*p);
    if (i > 120) {
      buffer[i] = 0;
      st->ConOut->OutputString(st->ConOut, buffer);
      i = 0;
    }
  }
  buffer[i] = 0;
  st->ConOut->OutputString(st->ConOut, buffer);
}

efi_status fail(const char* what, efi_status status) {
  print("chainload: ");
  print(what);
  print("\n");
  return status;
}

// The volatile destination keeps the compiler from turning the loop into a memcpy call. It copies
// upwards, so a destination overlapping the source from above would corrupt it.
void copy(void* dst, const void* src, uint64_t n) {
  auto* d = static_cast<volatile uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (uint64_t i = 0; i < n; ++i) d[i] = s[i];
}
void zero(void* dst, uint64_t n) {
  auto* d = static_cast<volatile uint8_t*>(dst);
  for (uint64_t i = 0; i < n; ++i) d[i] = 0;
}

using handover_entry = void (__attribute__((sysv_abi)) *)(efi_handle, efi_system_table*,
                                                         bootabi::boot_param_page*);

}  // namespace

extern "C" efi_status efi_main(efi_handle image, efi_system_table* table) {
  st = table;
  efi_boot_services* bs = table->BootServices;
  void* p = nullptr;
  if (bs->HandleProtocol(image, &loaded_image_protocol_guid, &p) != EFI_SUCCESS)
    return fail("no loaded image", EFI_LOAD_ERROR);
  auto* self = static_cast<efi_loaded_image_protocol*>(p);
  if (bs->HandleProtocol(self->DeviceHandle, &simple_file_system_protocol_guid, &p) !=
      EFI_SUCCESS)
    return fail("no file system", EFI_LOAD_ERROR);
  auto* fs = static_cast<efi_simple_file_system_protocol*>(p);
  efi_file_protocol* root = nullptr;
  efi_file_protocol* file = nullptr;
  static const char16 name[] = {'\\', 'b', 'o', 'o', 't', 'i', 'm', 'a', 'g', 'e', 0};
  if (fs->OpenVolume(fs, &root) != EFI_SUCCESS ||
      root->Open(root, &file, name, 1 /* read */, 0) != EFI_SUCCESS)
    return fail("cannot open \\bootimage", EFI_NOT_FOUND);
  uint8_t info[512];
  // GetInfo takes the buffer's size here. The file's name follows the fixed fields, so the buffer
  // has to be larger than those alone.
  uint64_t info_size = sizeof info;
  if (file->GetInfo(file, &file_info_guid, &info_size, info) != EFI_SUCCESS)
    return fail("no file info", EFI_LOAD_ERROR);
  uint64_t file_size;
  // The file size is the second 64-bit field of the info, after the size of the structure itself.
  // Copying bytes avoids relying on the array's alignment.
  copy(&file_size, info + 8, 8);

  efi_physical_address buffer = 0;
  // Rounds up to whole pages: 4097 bytes take 2.
  if (bs->AllocatePages(AllocateAnyPages, EfiLoaderData, (file_size + 4095) / 4096, &buffer) !=
      EFI_SUCCESS)
    return fail("no memory for the file", EFI_OUT_OF_RESOURCES);
  // Read replaces got with the count it delivered, so a short read shows as a difference from
  // file_size.
  uint64_t got = file_size;
  if (file->Read(file, &got, reinterpret_cast<void*>(buffer)) != EFI_SUCCESS || got != file_size)
    return fail("cannot read \\bootimage", EFI_LOAD_ERROR);
  file->Close(file);

  const uint8_t* image_file = reinterpret_cast<const uint8_t*>(buffer);
  bootabi::loader_header header;
  copy(&header, image_file + bootabi::loader_header_file_offset, sizeof header);
  if (header.header_magic[0] != 'H' || header.header_magic[3] != 'S')
    return fail("not a boot-protocol image", EFI_LOAD_ERROR);
  // The boot sector is counted on top of the setup sectors, and a count of 0 stands for 4: 0 gives
  // 2560 bytes, 27 gives 14336.
  uint64_t setup_bytes = (uint64_t{header.real_mode_sectors ? header.real_mode_sectors : 4u} + 1) * 512;
  uint64_t protected_bytes = file_size - setup_bytes;
  uint64_t footprint = header.extraction_footprint;
  // The area must hold at least what is copied into it, even if the header asks for less.
  if (footprint < protected_bytes) footprint = protected_bytes;

  // The protected-mode part at a 2 MiB boundary, with room for everything
  // the image uses beyond the file.
  uint64_t align = header.load_alignment ? header.load_alignment : 0x200000;
  // On input this is the highest address allowed, on return the address obtained. Staying below 4
  // GiB lets load fit the page's 32-bit entry field.
  efi_physical_address area = 0xffffffff;
  // The extra align bytes pay for what rounding up skips, so load + footprint stays inside the
  // allocation.
  uint64_t pages = (footprint + align) / 4096;
  if (bs->AllocatePages(AllocateMaxAddress, EfiLoaderCode, pages, &area) != EFI_SUCCESS)
    return fail("no memory for the image", EFI_OUT_OF_RESOURCES);
  // Works for powers of two only. With align 0x200000, an area at 0x1234000 gives 0x1400000.
  uint64_t load = (area + align - 1) & ~(align - 1);
  // Clears the whole footprint before the copy, so memory beyond the file's bytes starts as zero.
  zero(reinterpret_cast<void*>(load), footprint);
  copy(reinterpret_cast<void*>(load), image_file + setup_bytes, protected_bytes);

  // The page, as a loader fills it: zeroed, the header copied in.
  efi_physical_address page_address = 0xffffffff;
  if (bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &page_address) != EFI_SUCCESS)
    return fail("no memory for the page", EFI_OUT_OF_RESOURCES);
  auto* page = reinterpret_cast<bootabi::boot_param_page*>(page_address);
  zero(page, sizeof *page);
  // The byte at 0x201 is the displacement of the short jump at 0x200, counted from 0x202, so it
  // marks the header's end. A value of 0x6a gives 0x26c, and 0x7b bytes are copied from 0x1f1.
  uint64_t header_end = 0x202 + image_file[0x201];
  copy(reinterpret_cast<uint8_t*>(page) + 0x1f1, image_file + 0x1f1, header_end - 0x1f1);
  page->header_copy.loader_kind = 0xff;
  page->header_copy.entry32_address = static_cast<uint32_t>(load);

  // Command line: our own load options after the first word.
  efi_physical_address line_address = 0xffffffff;
  if (bs->AllocatePages(AllocateMaxAddress, EfiLoaderData, 1, &line_address) != EFI_SUCCESS)
    return fail("no memory for the command line", EFI_OUT_OF_RESOURCES);
  char* line = reinterpret_cast<char*>(line_address);
  const char16* options = static_cast<const char16*>(self->LoadOptions);
  // LoadOptionsSize is in bytes and the text in 16-bit units, hence the halving. The unit count
  // bounds each loop, so the text needs no terminator.
  uint32_t units = self->LoadOptionsSize / 2, i = 0, n = 0;
  while (i < units && options[i] && options[i] != ' ') ++i;
  while (i < units && options[i] == ' ') ++i;
  // Keeps the low byte of each unit and cuts at 2047 characters, well inside the one page.
  for (; i < units && options[i] && n < 2047; ++i) line[n++] = static_cast<char>(options[i]);
  line[n] = 0;
  page->header_copy.cmdline_address_low = static_cast<uint32_t>(line_address);
  page->cmdline_address_high = static_cast<uint32_t>(line_address >> 32);

  print("chainload: entering the 64-bit handover entry\n");
  auto entry = reinterpret_cast<handover_entry>(load + header.handover_entry_offset + 0x200);
  // Boot services are still running here, and the entry receives the image handle and system table
  // along with the page. Coming back at all is reported as a failure.
  entry(image, table, page);
  return fail("the handover entry returned", EFI_LOAD_ERROR);
}
