/*
 * Simulates the two UEFI display protocols, graphics output and UGA draw, on top of the simulated
 * firmware. The device constructors fill each protocol structure with the functions here, which
 * turn the protocol pointer they receive back into its device. Each call passes through the
 * firmware's enter(), which can replace it with an injected status, and ends in leave() with the
 * status. Device fields choose further failures, and accepted mode changes update the state that
 * the protocol's Mode pointer shows.
 */
#include "platform/firmware/sim_display.h"

#include "platform/firmware/sim_firmware.h"

using namespace uefi;

namespace simfw {

namespace {

efiapi efi_status query_mode(efi_graphics_output_protocol* self, uint32_t number, uint64_t* size,
                             efi_graphics_output_mode_information** info) {
  firmware& fw = firmware::current();
  efi_status injected;
  if (!fw.enter(service::QueryMode, &injected)) return fw.leave(service::QueryMode, injected, number);
  // The cast needs the protocol structure to sit at the very start of the device.
  auto* dev = reinterpret_cast<gop_device*>(self);
  // Modes count from zero, so a table of three accepts 0 to 2; modes listed in query_fails are
  // refused as well.
  if (number >= dev->modes.size() || dev->query_fails.count(number))
    return fw.leave(service::QueryMode, EFI_INVALID_PARAMETER, number);
  // The caller receives its own pool block, a copy of the table entry, so changing it leaves the
  // table alone.
  void* block = nullptr;
  if (fw.allocate_pool(EfiBootServicesData, sizeof **info, &block) != EFI_SUCCESS)
    return fw.leave(service::QueryMode, EFI_OUT_OF_RESOURCES, number);
  *info = static_cast<efi_graphics_output_mode_information*>(block);
  **info = dev->modes[number];
  *size = dev->query_short.count(number) ? 8 : sizeof **info;
  return fw.leave(service::QueryMode, EFI_SUCCESS, number);
}

efiapi efi_status set_mode(efi_graphics_output_protocol* self, uint32_t number) {
  firmware& fw = firmware::current();
  efi_status injected;
  if (!fw.enter(service::SetMode, &injected)) return fw.leave(service::SetMode, injected, number);
  auto* dev = reinterpret_cast<gop_device*>(self);
  // The request is recorded before it is checked, so refused modes appear in the list too;
  // injected failures do not.
  dev->set_modes.push_back(number);
  if (dev->set_mode_fails || number >= dev->modes.size())
    return fw.leave(service::SetMode, EFI_UNSUPPORTED, number);
  dev->mode.Mode = number;
  dev->info = dev->modes[number];
  return fw.leave(service::SetMode, EFI_SUCCESS, number);
}

efiapi efi_status get_mode(efi_uga_draw_protocol* self, uint32_t* w, uint32_t* h, uint32_t* depth,
                           uint32_t* refresh) {
  firmware& fw = firmware::current();
  efi_status injected;
  if (!fw.enter(service::GetMode, &injected)) return fw.leave(service::GetMode, injected);
  auto* dev = reinterpret_cast<uga_device*>(self);
  // On failure the four outputs are left unwritten.
  if (dev->get_mode_fails) return fw.leave(service::GetMode, EFI_UNSUPPORTED);
  *w = dev->width;
  *h = dev->height;
  *depth = 32;
  *refresh = 60;
  return fw.leave(service::GetMode, EFI_SUCCESS);
}

}  // namespace

// The protocol points at mode and info inside this object, so the device must stay at its address
// while in use.
gop_device::gop_device(std::vector<efi_graphics_output_mode_information> table, uint32_t current,
                       uint64_t frame_buffer)
    : modes(std::move(table)) {
  gop.QueryMode = query_mode;
  gop.SetMode = set_mode;
  gop.Mode = &mode;
  // The count comes from modes, because table has already been moved from.
  mode.MaxMode = static_cast<uint32_t>(modes.size());
  mode.Mode = current;
  mode.Info = &info;
  mode.SizeOfInfo = sizeof info;
  mode.FrameBufferBase = frame_buffer;
  // A current mode outside the table is still reported as the mode number, but info is not filled
  // from the table.
  if (current < modes.size()) info = modes[current];
}

uga_device::uga_device(uint32_t w, uint32_t h, bool fails)
    : width(w), height(h), get_mode_fails(fails) {
  uga.GetMode = get_mode;
}

efi_graphics_output_mode_information gop_mode(uint32_t width, uint32_t height, uint32_t format,
                                              uint32_t red, uint32_t green, uint32_t blue,
                                              uint32_t reserved, uint32_t per_line) {
  efi_graphics_output_mode_information m{};
  m.HorizontalResolution = width;
  m.VerticalResolution = height;
  m.PixelFormat = format;
  m.RedMask = red;
  m.GreenMask = green;
  m.BlueMask = blue;
  m.ReservedMask = reserved;
  // Zero means no padding: width 1024 gives 1024 pixels per line, while width 1366 with per_line
  // 1376 keeps 1376.
  m.PixelsPerScanLine = per_line ? per_line : width;
  return m;
}

}  // namespace simfw
