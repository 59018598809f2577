// Device model records: classes, devices and their sysfs attributes.
#pragma once

#include "modules/api/types.h"

struct device_node;

struct kobject {
  const char* name;
  struct kobject* parent;
};

struct attribute {
  const char* name;
  umode_t mode;
};

struct device;
struct device_attribute {
  struct attribute attr;
  ssize_t (*show)(struct device* dev, struct device_attribute* attr, char* buf);
  ssize_t (*store)(struct device* dev, struct device_attribute* attr, const char* buf,
                   size_t count);
};

struct file;
struct bin_attribute {
  struct attribute attr;
  size_t size;
  void* private_data;
  ssize_t (*read)(struct file* file, struct kobject* kobj, struct bin_attribute* attr,
                  char* buf, loff_t offset, size_t count);
  ssize_t (*write)(struct file* file, struct kobject* kobj, struct bin_attribute* attr,
                   char* buf, loff_t offset, size_t count);
};

// The callbacks return a mode for each entry, so one static table can serve devices that differ in
// the files they show; sysfs hides an entry whose mode is 0.
struct attribute_group {
  const char* name;
  umode_t (*is_visible)(struct kobject* kobj, struct attribute* attr, int index);
  umode_t (*is_bin_visible)(struct kobject* kobj, struct bin_attribute* attr, int index);
  struct attribute** attrs;  // null-ended
  struct bin_attribute** bin_attrs;  // null-ended
};

// A device class ("class" is a keyword here, hence the longer name).
struct device_class {
  const char* name;
  const struct attribute_group** class_groups;
  const struct attribute_group** dev_groups;  // attribute files of every device
};

// Holds its kobject by value, not by pointer; kobj_to_dev depends on that to get from one to the
// other.
struct device {
  struct kobject kobj;
  struct device* parent;
  struct device_class* dev_class;
  dev_t devt;
  void* driver_data;
  void* platform_data;
  struct device_node* of_node;
  void (*release)(struct device* dev);
};

// Returns the stored pointer, not a copy, so it is good only as long as the kobject's name is.
static inline const char* dev_name(const struct device* dev) { return dev->kobj.name; }
static inline void* dev_get_drvdata(const struct device* dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device* dev, void* data) { dev->driver_data = data; }
// Subtracts the member's offset from kobj. The argument must be the kobj inside a struct device;
// another kobject would give a pointer into unrelated memory.
static inline struct device* kobj_to_dev(struct kobject* kobj) {
  return container_of(kobj, struct device, kobj);
}

// DEVICE_ATTR(speed, 0444, speed_show, nullptr) defines dev_attr_speed with the file name "speed".
// The storage class is left to the user, who can write static in front.
#define DEVICE_ATTR(aname, amode, ashow, astore) \
  struct device_attribute dev_attr_##aname = {{#aname, (amode)}, ashow, astore}
#define DEVICE_ATTR_RO(aname) DEVICE_ATTR(aname, 0444, aname##_show, nullptr)
// Expects aname_show and aname_store to be declared already; mode 0644 lets everyone read and only
// the owner write.
#define DEVICE_ATTR_RW(aname) DEVICE_ATTR(aname, 0644, aname##_show, aname##_store)
#define DEVICE_ATTR_WO(aname) DEVICE_ATTR(aname, 0200, nullptr, aname##_store)
// The initializer is positional and must follow the field order of bin_attribute; the nullptr is
// private_data.
#define BIN_ATTR(aname, amode, aread, awrite, asize) \
  struct bin_attribute bin_attr_##aname = {{#aname, (amode)}, (asize), nullptr, aread, awrite}
