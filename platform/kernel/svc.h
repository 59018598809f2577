// The services behind the exports. Each export of modules/api/exports.def is
// implemented under the same name in kernel::svc with exactly the declared
// type (a mismatch is a link error), and published by exports.cc.
#pragma once

#include "platform/kernel/records.h"

struct kmem_cache {
  const char* name;
  size_t object_size;
};

namespace kernel::svc {
#define KAPI_FUNC(ret, name, args) ret name args;
#define KAPI_DATA(type, name, suffix) extern type name suffix;
#include "modules/api/exports.def"
#undef KAPI_FUNC
#undef KAPI_DATA
}  // namespace kernel::svc
