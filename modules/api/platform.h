// Platform devices and drivers.
#pragma once

#include "modules/api/types.h"
#include "modules/api/device.h"
#include "modules/api/ioport.h"
#include "modules/api/of.h"

// A platform_driver's callbacks receive the platform_device they serve, which embeds its generic
// device by value, so container_of can go from the inner record back to the outer one.
struct module;

#define PLATFORM_DEVID_NONE (-1)

struct platform_device {
  const char* name;
  int id;
  struct device dev;
  u32 num_resources;
  // An array of num_resources entries; the count is the bound, unlike of_match_table, which ends
  // at an empty entry.
  struct resource* resource;
  const struct of_device_id* id_entry;  // the driver table entry that matched
};

struct platform_device_info {
  struct device* parent;
  void* fwnode;
  bool of_node_reused;
  const char* name;
  int id;
  const struct resource* res;
  unsigned int num_res;
  const void* data;
  size_t size_data;
  u64 dma_mask;
  const void* properties;
};

struct device_driver {
  const char* name;
  struct module* owner;
  const struct of_device_id* of_match_table;
};

struct platform_driver {
  int (*probe)(struct platform_device* pdev);
  void (*remove)(struct platform_device* pdev);
  void (*shutdown)(struct platform_device* pdev);
  struct device_driver driver;
};
