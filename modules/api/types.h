// Basic types shared by the modules and the kernel proper's services.
// Freestanding: no library header beyond the compiler's own.
#pragma once

typedef unsigned char u8;
typedef signed char s8;
typedef unsigned short u16;
typedef short s16;
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;
typedef long long s64;

typedef __SIZE_TYPE__ size_t;
typedef long ssize_t;
typedef long loff_t;            // same width and type as the host's, on purpose
typedef unsigned long dev_t;    // same reason
typedef unsigned short umode_t;
typedef unsigned int alloc_flags_t;
typedef u64 netdev_features_t;
typedef u16 __be16;
typedef u32 __be32;
typedef unsigned long uintptr_kt;

#define KAPI_HIDDEN __attribute__((visibility("hidden")))
#define KAPI_USED __attribute__((used))

#define kapi_offsetof(type, member) __builtin_offsetof(type, member)
#define kapi_enclosing(ptr, type, member) \
  ((type*)((char*)(ptr) - kapi_offsetof(type, member)))

#define KAPI_CONCAT_(a, b) a##b
#define KAPI_CONCAT(a, b) KAPI_CONCAT_(a, b)
#define KAPI_UNIQUE(prefix) KAPI_CONCAT(prefix, __COUNTER__)
#define KAPI_STR_(x) #x
#define KAPI_STR(x) KAPI_STR_(x)

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
