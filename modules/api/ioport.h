// I/O resources and port access. Port instructions are the module's own; on
// the host the kernel proper's port layer emulates them for device models.
#pragma once

#include "modules/api/types.h"

typedef u64 resource_size_t;
#define IORESOURCE_IO 0x00000100ul
#define IORESOURCE_BUSY 0x80000000ul

struct resource {
  resource_size_t start;
  resource_size_t end;  // inclusive
  const char* name;
  unsigned long flags;
  unsigned long desc;
  struct resource* parent;
  struct resource* sibling;
  struct resource* child;
};

static inline u8 inb(unsigned long port) {
  u8 v;
  asm volatile("inb %w1, %b0" : "=a"(v) : "Nd"((u16)port));
  return v;
}
static inline u16 inw(unsigned long port) {
  u16 v;
  asm volatile("inw %w1, %w0" : "=a"(v) : "Nd"((u16)port));
  return v;
}
static inline u32 inl(unsigned long port) {
  u32 v;
  asm volatile("inl %w1, %0" : "=a"(v) : "Nd"((u16)port));
  return v;
}
static inline void outb(u8 v, unsigned long port) {
  asm volatile("outb %b0, %w1" : : "a"(v), "Nd"((u16)port));
}
static inline void outw(u16 v, unsigned long port) {
  asm volatile("outw %w0, %w1" : : "a"(v), "Nd"((u16)port));
}
static inline void outl(u32 v, unsigned long port) {
  asm volatile("outl %0, %w1" : : "a"(v), "Nd"((u16)port));
}
