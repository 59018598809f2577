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
// Thunks keep their plain names (thunks.cc defines them in assembly).
#define KAPI_THUNK(name) extern "C" void name(void);
#include "modules/api/exports.def"
#undef KAPI_FUNC
#undef KAPI_DATA
#undef KAPI_THUNK
}  // namespace kernel::svc
