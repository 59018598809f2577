// ID allocator record; the kernel proper keeps the map behind it.
#pragma once

struct idr {
  void* map;  // the kernel proper's
  unsigned int idr_base;
  unsigned int idr_next;
};
#define DEFINE_IDR(name) struct idr name = {}
