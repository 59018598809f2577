// Enhanced-disk-drive records and boot-sector signatures of drives 80h-8Fh.
#include "boot/setup/setup.h"

namespace {
// Asks the BIOS about sixteen hard-disk numbers and stores the answers in the boot page. For each
// drive, drive_record_collect fills one shared scratch record, which is copied to the page if
// there is room, and drive_signature_read then loads the first sector. That order matters, because
// the signature step takes the sector size from the record just collected. The edd option can skip
// the signatures or the whole probe.
constexpr uint8_t first_drive = 0x80, drive_count = 16;
constexpr uint16_t mbr_signature_offset = 0x1B8, boot_mark_offset = 0x1FE;

bool drive_record_collect(uint8_t drive, disk_parameter_record* rec) {
  uint8_t* p = reinterpret_cast<uint8_t*>(rec);
  // The record is reused from drive to drive. If the drive has no extensions, these zeros remain,
  // and drive_signature_read then falls back to a 512-byte sector.
  for (unsigned i = 0; i < sizeof(*rec); ++i) p[i] = 0;

  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x4100;
  r.ebx = 0x55AA;
  r.edx = drive;
  bios_int_trampoline(0x13, &r, &r);
  if ((r.eflags & eflags_carry) || reg_x(r.ebx) != 0xAA55) return false;
  rec->drive_number = drive;
  rec->edd_version = reg_ah(r.eax);
  rec->interface_support = reg_x(r.ecx);

  uint16_t length = sizeof(rec->drive_parameters);
  // The BIOS expects the buffer's size in its first word on entry.
  block_copy(rec->drive_parameters, &length, 2);
  bios_regblock_reset(&r);
  r.eax = 0x4800;
  r.edx = drive;
  r.esi = rm_off(rec->drive_parameters);
  bios_int_trampoline(0x13, &r, &r);

  bios_regblock_reset(&r);
  r.eax = 0x0800;
  r.edx = drive;
  r.es = 0;
  r.edi = 0;
  bios_int_trampoline(0x13, &r, &r);
  if (!(r.eflags & eflags_carry)) {
    uint8_t cl = reg_al(r.ecx), ch = reg_ah(r.ecx);
    // The cylinder has ten bits, the upper two taken from CL. With CH = 0xFF and CL = 0xFF this
    // gives 0x300 + 0xFF = 1023, and the sector count below is 63.
    rec->legacy_max_cylinder = static_cast<uint16_t>(((cl & 0xC0) << 2) + ch);
    rec->legacy_max_head = reg_ah(r.edx);
    rec->legacy_sectors_per_track = cl & 0x3F;
  }
  return true;
}

void drive_signature_read(uint8_t drive, const disk_parameter_record* rec) {
  bootabi::boot_param_page& page = rm_page();
  const bootabi::loader_header& h = page.header_copy;
  uint16_t bytes;
  block_copy(&bytes, rec->drive_parameters + drive_parameters_sector_size_offset, 2);
  // A sector smaller than 512 bytes cannot hold the signature at 0x1FE: the
  // buffer is never smaller than that.
  uint32_t sector = bytes < 512 ? 512 : bytes;
  uint32_t seg_base = uint32_t(rm_setup_segment()) * 16;
  uint32_t linear = seg_base + rm_end_of_image();
  // Rounds the linear address, not the offset, up to a sector multiple. With the segment at
  // 0x90000, the image end at 0x4A10 and 512-byte sectors, 0x94A10 becomes 0x94C00, so off is
  // 0x4C00.
  linear = (linear + sector - 1) / sector * sector;
  uint32_t off = linear - seg_base;
  // The buffer lies past the image, in the room setup_heap_alloc hands out, and is not reserved
  // there. Heap data in use at this point would be overwritten.
  if (!(h.load_flag_bits & bootabi::load_flag_can_use_heap) || off + sector > h.heap_limit_offset)
    return;

  uint8_t* buf = static_cast<uint8_t*>(rm_ptr(off));
  for (uint32_t i = 0; i < sector; ++i) buf[i] = 0;
  bios_call_registers r;
  bios_regblock_reset(&r);
  r.eax = 0x0201;
  r.ecx = 0x0001;
  r.edx = drive;
  r.ebx = off;
  bios_int_trampoline(0x13, &r, &r);
  if (r.eflags & eflags_carry) return;
  block_copy(&page.disk_signatures[drive - first_drive], buf + mbr_signature_offset, 4);
  uint16_t mark;
  block_copy(&mark, buf + boot_mark_offset, 2);
  // The count is the highest marked drive's index plus one: if 0x80 and 0x82 carry the mark, it
  // ends at 3 and covers the gap at 0x81.
  if (mark == 0xAA55) page.disk_signature_count = static_cast<uint8_t>(drive - 0x7F);
}
}  // namespace

void disk_params_collect() {
  bool signatures = true;
  bool progress = false;
  uint32_t cmdline = setup_cmdline_address();
  if (cmdline < 0x100000) {
    char arg[8];
    // Seven characters and the terminator fit, which is just enough for "skipmbr". An empty value
    // gives length 0 and is ignored.
    if (cmdline_option_value(cmdline, "edd", arg, sizeof(arg)) > 0) {
      if (!rm_string_compare(arg, "skipmbr") || !rm_string_compare(arg, "skip"))
        signatures = false;
      else if (!rm_string_compare(arg, "off"))
        return;
    }
    progress = !cmdline_flag_counts("quiet");
  }
  if (progress) console_put_text("Probing EDD (edd=off to disable)... ");

  bootabi::boot_param_page& page = rm_page();
  disk_parameter_record& rec = rm_state().disk_scratch;
  for (unsigned i = 0; i < drive_count; ++i) {
    uint8_t drive = static_cast<uint8_t>(first_drive + i);
    bool has = drive_record_collect(drive, &rec);
    // Only six records fit in the page: later drives are not counted.
    if (has && page.disk_record_count < disk_records_max) {
      block_copy(&page.disk_records[page.disk_record_count], &rec, sizeof(rec));
      ++page.disk_record_count;
    }
    if (signatures) drive_signature_read(drive, &rec);
  }
  if (progress) console_put_text("ok\n");
}
