// Error numbers and the error-pointer convention: failures are negative
// numbers, and pointer results carry them in the top 4095 addresses.
#pragma once

#include "modules/api/types.h"

// Same values as the host's, so both definitions can meet in one file.
#define EPERM 1
#define ENOENT 2
#define EIO 5
#define E2BIG 7
#define ENOEXEC 8
#define EAGAIN 11
#define ENOMEM 12
#define EFAULT 14
#define EBUSY 16
#define EEXIST 17
#define ENODEV 19
#define EINVAL 22
#define ENOSPC 28
#define ERANGE 34
#define ENOSYS 38
#define EOVERFLOW 75
#define EADDRNOTAVAIL 99
#define ETIMEDOUT 110

#define MAX_ERRNO 4095

static inline void* ERR_PTR(long error) { return (void*)error; }
static inline long PTR_ERR(const void* ptr) { return (long)ptr; }
static inline bool IS_ERR_VALUE(unsigned long x) {
  return x >= (unsigned long)-MAX_ERRNO;
}
static inline bool IS_ERR(const void* ptr) { return IS_ERR_VALUE((unsigned long)ptr); }
static inline bool IS_ERR_OR_NULL(const void* ptr) { return !ptr || IS_ERR(ptr); }
