// The simulated firmware's media: file volumes with Simple File System,
// device-path-from-text, a Load File 2 provider on the initrd's vendor media
// path, and the TCG2 and CC Measurement protocols recording what they hash.
#include <stddef.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>

#include "platform/firmware/sim_firmware.h"

using namespace uefi;

namespace simfw {

namespace {

// Compares the sixteen bytes and not the addresses, since callers may pass their own copy of a
// GUID.
bool same_guid(const efi_guid* a, const efi_guid& b) { return memcmp(a, &b, sizeof b) == 0; }

// Declares `fw` and `injected` in the enclosing function and returns early when enter()
// substitutes a status, so the service's own work is skipped. It fits only functions that return
// efi_status, and every later return should go through fw.leave() to pair with the enter().
#define ENTER(s)                                      \
  firmware& fw = firmware::current();                 \
  efi_status injected;                                \
  if (!fw.enter(s, &injected)) return fw.leave(s, injected)

// A volume's device node in converted paths: hardware vendor (1, 4) with
// the volume's index behind the GUID.
constexpr uint8_t volume_node_type = 1, volume_node_subtype = 4;
// Node header, GUID and eight-byte index make 28 bytes; locate_device_path() insists on exactly
// this length.
constexpr uint16_t volume_node_length = 4 + 16 + 8;

// `data` points at the bytes held by the volume and is no copy, so the volume's file must outlive
// the open file. `position` never exceeds the data's size, because file_read() advances it by no
// more than what is left.
struct open_file {
  efi_file_protocol protocol;  // first: the protocol is the file
  firmware::volume* on;
  const std::vector<uint8_t>* data;  // null: the root directory
  uint64_t position;
};

// Declared ahead because new_file() stores their addresses while file_open() itself calls
// new_file().
efiapi efi_status file_close(efi_file_protocol* self);
efiapi efi_status file_read(efi_file_protocol* self, uint64_t* size, void* buffer);
efiapi efi_status file_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size,
                                void* buffer);
efiapi efi_status file_open(efi_file_protocol* self, efi_file_protocol** out,
                            const char16* name, uint64_t mode, uint64_t attributes);

// The caller of the protocol owns the result and gives it back through Close, which deletes it and
// lowers open_files again. A count above zero therefore means files still open.
// Value-initialization starts the position at 0 and leaves the methods not set here null.
open_file* new_file(firmware& fw, firmware::volume* v, const std::vector<uint8_t>* data) {
  auto* f = new open_file{};
  f->protocol.Revision = 0x10000;
  f->protocol.Open = file_open;
  f->protocol.Close = file_close;
  f->protocol.Read = file_read;
  f->protocol.GetInfo = file_get_info;
  f->on = v;
  f->data = data;
  ++fw.open_files;
  return f;
}

efiapi efi_status open_volume(efi_simple_file_system_protocol* self, efi_file_protocol** root) {
  ENTER(service::OpenVolume);
  firmware::volume* v = nullptr;
  // The volume is recognized by the address of its embedded `fs`, so a copied protocol structure
  // would not be found.
  for (auto& each : fw.volumes)
    if (&each->fs == self) v = each.get();
  if (v == nullptr) return fw.leave(service::OpenVolume, EFI_INVALID_PARAMETER);
  *root = &new_file(fw, v, nullptr)->protocol;
  return fw.leave(service::OpenVolume, EFI_SUCCESS);
}

efiapi efi_status file_open(efi_file_protocol* self, efi_file_protocol** out,
                            const char16* name, uint64_t mode, uint64_t attributes) {
  ENTER(service::FileOpen);
  auto* dir = reinterpret_cast<open_file*>(self);
  std::u16string text;
  for (const char16* p = name; *p; ++p) text.push_back(static_cast<char16_t>(*p));
  // The name is logged as given, before the lookup, so failed attempts appear in the list too.
  fw.opened_files.push_back(text);
  // Leading backslashes are dropped: \EFI\a.efi is looked up as EFI\a.efi. Names are resolved from
  // the volume's root, and opening relative to a file, with another mode or with attributes gives
  // EFI_NOT_FOUND.
  size_t skip = text.find_first_not_of(u'\\');
  std::u16string key = skip == std::u16string::npos ? u"" : text.substr(skip);
  auto it = dir->on->files.find(key);
  if (dir->data != nullptr || mode != EFI_FILE_MODE_READ || attributes != 0 ||
      it == dir->on->files.end())
    return fw.leave(service::FileOpen, EFI_NOT_FOUND);
  *out = &new_file(fw, dir->on, &it->second)->protocol;
  return fw.leave(service::FileOpen, EFI_SUCCESS);
}

efiapi efi_status file_close(efi_file_protocol* self) {
  ENTER(service::FileClose);
  // After this the protocol pointer is dead, which is why ia32_view::call() drops the file's
  // mirror before it syncs. An injected failure returns earlier and keeps the file open.
  delete reinterpret_cast<open_file*>(self);
  --fw.open_files;
  return fw.leave(service::FileClose, EFI_SUCCESS);
}

efiapi efi_status file_read(efi_file_protocol* self, uint64_t* size, void* buffer) {
  ENTER(service::FileRead);
  auto* f = reinterpret_cast<open_file*>(self);
  fw.read_requests.push_back(*size);
  if (f->data == nullptr) return fw.leave(service::FileRead, EFI_UNSUPPORTED);
  uint64_t left = f->data->size() - f->position;
  // A 1000-byte file read with 600-byte requests gives 600, then 400, then 0, each with
  // EFI_SUCCESS. With read_returns_nothing set, a read also succeeds with 0 bytes and the position
  // stands still.
  uint64_t n = fw.read_returns_nothing ? 0 : std::min(*size, left);
  memcpy(buffer, f->data->data() + f->position, n);
  f->position += n;
  *size = n;
  return fw.leave(service::FileRead, EFI_SUCCESS, n);
}

efiapi efi_status file_get_info(efi_file_protocol* self, const efi_guid* type, uint64_t* size,
                                void* buffer) {
  ENTER(service::FileGetInfo);
  auto* f = reinterpret_cast<open_file*>(self);
  // The fixed part plus one UTF-16 terminator: the reported file name is empty. A smaller buffer
  // gets this size back and is left unwritten.
  constexpr uint64_t needed = offsetof(efi_file_info, FileName) + 2;
  if (!same_guid(type, file_info_guid)) return fw.leave(service::FileGetInfo, EFI_UNSUPPORTED);
  if (*size < needed) {
    *size = needed;
    return fw.leave(service::FileGetInfo, EFI_BUFFER_TOO_SMALL);
  }
  memset(buffer, 0, needed);
  auto* info = static_cast<efi_file_info*>(buffer);
  info->Size = needed;
  info->FileSize = f->data ? f->data->size() : 0;
  // Rounds up to 512-byte blocks: 1000 becomes 1511 & ~511 = 1024, and 0 stays 0.
  info->PhysicalSize = (info->FileSize + 511) & ~uint64_t{511};
  *size = fw.file_info_size ? fw.file_info_size : needed;
  return fw.leave(service::FileGetInfo, EFI_SUCCESS, info->FileSize);
}

void put_node(std::vector<uint8_t>& out, uint8_t type, uint8_t subtype,
              const std::vector<uint8_t>& body) {
  // The length counts the four header bytes and is stored low byte first, so a 24-byte body gives
  // 28, stored as 0x1c 0x00. It has 16 bits, which limits the body to 65531 bytes.
  uint16_t length = static_cast<uint16_t>(4 + body.size());
  out.insert(out.end(), {type, subtype, static_cast<uint8_t>(length),
                         static_cast<uint8_t>(length >> 8)});
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<uint8_t> utf16_bytes(const std::u16string& text) {
  std::vector<uint8_t> v;
  // Low byte first, then a two-byte terminator: "ab" becomes 61 00 62 00 00 00.
  for (char16_t c : text) v.insert(v.end(), {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8)});
  v.insert(v.end(), {0, 0});
  return v;
}

// Text that starts with a volume's device text becomes its device node and
// a node with the rest; any other text a file-path node alone. The path is
// pool memory the caller frees.
efiapi efi_device_path_node* convert_text_to_device_path(const char16* text) {
  firmware& fw = firmware::current();
  efi_status injected;
  // Written out instead of using ENTER because this service returns a pointer: an injected failure
  // has to show as null, not as a status.
  if (!fw.enter(service::ConvertTextToDevicePath, &injected)) {
    fw.leave(service::ConvertTextToDevicePath, injected);
    return nullptr;
  }
  std::u16string s;
  for (const char16* p = text; *p; ++p) s.push_back(static_cast<char16_t>(*p));
  std::vector<uint8_t> path;
  bool on_volume = false;
  for (size_t i = 0; i < fw.volumes.size() && !on_volume; ++i) {
    const firmware::volume& v = *fw.volumes[i];
    // The first volume whose text is a prefix wins, and a volume without device text is never
    // matched. Text shorter than the prefix compares as unequal.
    if (v.device_text.empty() || s.compare(0, v.device_text.size(), v.device_text) != 0) continue;
    std::vector<uint8_t> body(16 + 8, 0);
    uint64_t index = i;
    // The index lands at offset 16 of the body, which is offset 20 of the node, where
    // locate_device_path() reads it back.
    memcpy(body.data() + 16, &index, 8);
    put_node(path, volume_node_type, volume_node_subtype, body);
    // An offset and not a pointer, because put_node() may reallocate the vector.
    size_t at = path.size();
    put_node(path, v.remaining_type, v.remaining_subtype,
             v.remaining_body ? *v.remaining_body : utf16_bytes(s.substr(v.device_text.size())));
    // Overwrites only the length field of the finished node, so a test can make the path claim a
    // length that differs from the bytes really there.
    if (v.remaining_length) memcpy(path.data() + at + 2, &*v.remaining_length, 2);
    on_volume = true;
  }
  if (!on_volume) put_node(path, 4, 4, utf16_bytes(s));
  put_node(path, device_path_end_type, device_path_end_entire_subtype, {});
  void* pool = nullptr;
  if (fw.allocate_pool(EfiBootServicesData, path.size(), &pool) != EFI_SUCCESS) abort();
  // The pool block is filled from the finished vector, end node included, so the caller gets one
  // contiguous path.
  memcpy(pool, path.data(), path.size());
  fw.leave(service::ConvertTextToDevicePath, EFI_SUCCESS, reinterpret_cast<uint64_t>(pool));
  return static_cast<efi_device_path_node*>(pool);
}

efiapi efi_status locate_device_path(const efi_guid* guid, efi_device_path_node** path,
                                     efi_handle* device) {
  ENTER(service::LocateDevicePath);
  const uint8_t* node = reinterpret_cast<const uint8_t*>(*path);
  // Only the first node is examined. On a match *path moves past it, so the caller is left with
  // the remainder; when nothing matches, neither output is changed.
  uint16_t length = static_cast<uint16_t>(node[2] | (node[3] << 8));
  // LoadFile is set by offer_load_file2(), so before that call this branch cannot match. The
  // length 20 is a 4-byte header plus the 16-byte GUID.
  if (same_guid(guid, load_file2_protocol_guid) && fw.load_file2.LoadFile != nullptr &&
      node[0] == 4 && node[1] == 3 && length == 20 &&
      memcmp(node + 4, &initrd_media_guid, 16) == 0) {
    *path = reinterpret_cast<efi_device_path_node*>(const_cast<uint8_t*>(node) + length);
    *device = &fw.load_file2_handle_tag;
    return fw.leave(service::LocateDevicePath, EFI_SUCCESS);
  }
  if (same_guid(guid, simple_file_system_protocol_guid) && node[0] == volume_node_type &&
      node[1] == volume_node_subtype && length == volume_node_length) {
    uint64_t index;
    // Copied bytewise because a device path gives no alignment for an eight-byte number. The bound
    // check that follows covers paths not made by this model.
    memcpy(&index, node + 20, 8);
    if (index < fw.volumes.size()) {
      *path = reinterpret_cast<efi_device_path_node*>(const_cast<uint8_t*>(node) + length);
      *device = fw.volumes[index].get();
      return fw.leave(service::LocateDevicePath, EFI_SUCCESS);
    }
  }
  return fw.leave(service::LocateDevicePath, EFI_NOT_FOUND);
}

efiapi efi_status load_file(efi_load_file2_protocol*, efi_device_path_node* path,
                            uint8_t boot_policy, uint64_t* size, void* buffer) {
  ENTER(service::LoadFile);
  const uint8_t* node = reinterpret_cast<const uint8_t*>(path);
  // locate_device_path() has already consumed the vendor node, so what remains must begin with the
  // end node.
  if (boot_policy != 0 || node[0] != device_path_end_type)
    return fw.leave(service::LoadFile, EFI_INVALID_PARAMETER);
  uint64_t want = fw.load_file2_data.size();
  // Supports the usual two calls: the first, with a null or short buffer, learns the size, and the
  // second fetches the data.
  if (buffer == nullptr || *size < want) {
    *size = want;
    return fw.leave(service::LoadFile, EFI_BUFFER_TOO_SMALL, want);
  }
  // The copy is always the true size; load_file2_overstated enlarges only the size reported
  // afterwards.
  memcpy(buffer, fw.load_file2_data.data(), want);
  *size = want + fw.load_file2_overstated;
  return fw.leave(service::LoadFile, EFI_SUCCESS, *size);
}

efi_status record_measurement(firmware& fw, bool cc, uint64_t flags, uint64_t address,
                              uint64_t size, void* event) {
  firmware::measurement m{cc, flags, {}, {}};
  const uint8_t* data = reinterpret_cast<const uint8_t*>(address);
  // Data and event are copied, so the caller may reuse its buffers as soon as the call returns.
  m.data.assign(data, data + size);
  uint32_t event_size;
  // The event begins with its own total size, which includes these four bytes; that many bytes are
  // stored.
  memcpy(&event_size, event, 4);
  m.event.assign(static_cast<uint8_t*>(event), static_cast<uint8_t*>(event) + event_size);
  fw.measurements.push_back(std::move(m));
  return EFI_SUCCESS;
}

efiapi efi_status tcg2_hash_log_extend_event(void*, uint64_t flags, uint64_t address,
                                             uint64_t size, void* event) {
  ENTER(service::HashLogExtendEvent);
  return fw.leave(service::HashLogExtendEvent,
                  record_measurement(fw, false, flags, address, size, event));
}
efiapi efi_status cc_hash_log_extend_event(void*, uint64_t flags, uint64_t address,
                                           uint64_t size, void* event) {
  ENTER(service::HashLogExtendEvent);
  return fw.leave(service::HashLogExtendEvent,
                  record_measurement(fw, true, flags, address, size, event));
}
// PCR 9 is held by the third runtime register (index 3).
efiapi efi_status map_pcr_to_mr_index(void*, uint32_t pcr, uint32_t* mr) {
  ENTER(service::MapPcrToMrIndex);
  // Indexes above 16 are refused and leave *mr alone. Of the others, 0 gives 0, 1 to 7 give 1, 9
  // gives 9 - 6 = 3, and 16 gives 4.
  if (pcr > 16) return fw.leave(service::MapPcrToMrIndex, EFI_INVALID_PARAMETER);
  *mr = pcr == 0 ? 0 : pcr <= 7 ? 1 : pcr <= 15 ? pcr - 6 : 4;
  return fw.leave(service::MapPcrToMrIndex, EFI_SUCCESS, pcr, *mr);
}
// These protocols keep no event log of their own.
efiapi efi_status no_event_log(void*, uint32_t, uint64_t*, uint64_t*, uint8_t*) {
  // The output pointers are not touched, and the call is not logged through enter() and leave().
  return EFI_UNSUPPORTED;
}
#undef ENTER

}  // namespace

// Fills in the methods but publishes nothing: the TCG2, CC and path-text protocols can be found
// only after their offer function has run. The casts to void* are needed because these members are
// untyped pointers.
void firmware::install_media_services(efi_boot_services& bs) {
  bs.LocateDevicePath = locate_device_path;
  device_path_text.ConvertTextToDevicePath = convert_text_to_device_path;
  tcg2.HashLogExtendEvent = reinterpret_cast<void*>(tcg2_hash_log_extend_event);
  cc.HashLogExtendEvent = reinterpret_cast<void*>(cc_hash_log_extend_event);
  cc.MapPcrToMrIndex = reinterpret_cast<void*>(map_pcr_to_mr_index);
  tcg2.GetEventLog = reinterpret_cast<void*>(no_event_log);
  cc.GetEventLog = reinterpret_cast<void*>(no_event_log);
}

firmware::volume* firmware::add_volume(const std::u16string& device_text) {
  // Each volume is allocated on its own, so its address survives growth of the vector. That
  // address serves as the handle, and open files point to it; the position in the vector is what
  // converted paths carry.
  volumes.push_back(std::make_unique<volume>());
  volume* v = volumes.back().get();
  v->fs.Revision = 0x10000;
  v->fs.OpenVolume = open_volume;
  v->device_text = device_text;
  // The handle is the volume's address, the same value locate_device_path() returns as the device.
  add_handle_protocol(v, simple_file_system_protocol_guid, &v->fs);
  return v;
}

void firmware::offer_load_file2(std::vector<uint8_t> data) {
  load_file2_data = std::move(data);
  load_file2.LoadFile = load_file;
  // Uses the same tag address that locate_device_path() hands out, so the handle found by path
  // carries this protocol.
  add_handle_protocol(&load_file2_handle_tag, load_file2_protocol_guid, &load_file2);
}

void firmware::offer_device_path_text() {
  add_protocol(device_path_from_text_protocol_guid, &device_path_text);
}
void firmware::offer_tcg2() { add_protocol(tcg2_protocol_guid, &tcg2); }
void firmware::offer_cc_measurement() { add_protocol(cc_measurement_protocol_guid, &cc); }

}  // namespace simfw
