// The checksums the kernel proper publishes for its exports, computed from
// the export list itself. The services' symbol table and the
// module-completing tool both read this table.
#pragma once

#include "modules/api/kapi_crc.h"

namespace kernel {

struct ExportChecksum {
  const char* name;
  u32 crc;
};

inline constexpr ExportChecksum kExportChecksums[] = {
#define KAPI_FUNC(ret, name, args) {#name, kapi_crc32(#ret " " #name #args)},
#define KAPI_DATA(type, name, suffix) {#name, kapi_crc32(#type " " #name #suffix)},
#define KAPI_THUNK(name) {#name, kapi_crc32("thunk " #name)},
#include "modules/api/exports.def"
#undef KAPI_FUNC
#undef KAPI_DATA
#undef KAPI_THUNK
};

}  // namespace kernel
