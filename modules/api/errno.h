// Error numbers and the error-pointer convention: failures are negative
// numbers, and pointer results carry them in the top 4095 addresses.
#pragma once

#include "modules/api/types.h"

enum : int {
  EPERM = 1,
  ENOENT = 2,
  EIO = 5,
  E2BIG = 7,
  ENOEXEC = 8,
  EAGAIN = 11,
  ENOMEM = 12,
  EFAULT = 14,
  EBUSY = 16,
  EEXIST = 17,
  ENODEV = 19,
  EINVAL = 22,
  ENOSPC = 28,
  ERANGE = 34,
  ENOSYS = 38,
  EOVERFLOW = 75,
  EADDRNOTAVAIL = 99,
  ETIMEDOUT = 110,
};

#define MAX_ERRNO 4095

static inline void* ERR_PTR(long error) { return (void*)error; }
static inline long PTR_ERR(const void* ptr) { return (long)ptr; }
static inline bool IS_ERR_VALUE(unsigned long x) {
  return x >= (unsigned long)-MAX_ERRNO;
}
static inline bool IS_ERR(const void* ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR(ptr); }
