// The kernel proper's symbol table: every export of modules/api/exports.def
// bound to its service, with the published checksum.
#include "platform/kernel/export_checksums.h"
#include "platform/kernel/internal.h"

namespace kernel::internal {

const std::vector<Export>& kernel_exports() {
  static const std::vector<Export>* table = [] {
    auto* t = new std::vector<Export>{
#define KAPI_FUNC(ret, name, args) \
  {#name, (const void*)&svc::name, kapi_crc32(#ret " " #name #args), "kernel"},
#define KAPI_DATA(type, name, suffix) \
  {#name, (const void*)&svc::name, kapi_crc32(#type " " #name #suffix), "kernel"},
#define KAPI_THUNK(name) {#name, (const void*)&svc::name, kapi_crc32("thunk " #name), "kernel"},
#include "modules/api/exports.def"
#undef KAPI_FUNC
#undef KAPI_DATA
#undef KAPI_THUNK
    };
    // The tool's table and this one come from the same list; keep them so.
    if (t->size() != sizeof(kExportChecksums) / sizeof(kExportChecksums[0]))
      panic("export tables disagree");
    return t;
  }();
  return *table;
}

}  // namespace kernel::internal
