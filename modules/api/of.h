// Device-tree records.
#pragma once

#include "modules/api/types.h"

struct property {
  char* name;
  int length;
  void* value;
  struct property* next;
};

struct device_node {
  const char* name;
  const char* full_name;
  struct property* properties;
  struct device_node* parent;
  struct device_node* child;
  struct device_node* sibling;
};

// Match table entry; a table ends with an all-empty entry.
struct of_device_id {
  char name[32];
  char type[32];
  char compatible[128];
  const void* data;
};
static_assert(sizeof(struct of_device_id) == 200, "match entry size");
