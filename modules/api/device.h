// Device model records: classes, devices and their sysfs attributes.
#pragma once

#include "modules/api/types.h"

struct device_node;

struct attr_dir {
  const char* name;
  struct attr_dir* parent;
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
  ssize_t (*read)(struct file* file, struct attr_dir* dir, struct bin_attribute* attr,
                  char* buf, loff_t offset, size_t count);
  ssize_t (*write)(struct file* file, struct attr_dir* dir, struct bin_attribute* attr,
                   char* buf, loff_t offset, size_t count);
};

struct attribute_group {
  const char* name;
  umode_t (*is_visible)(struct attr_dir* dir, struct attribute* attr, int index);
  umode_t (*is_bin_visible)(struct attr_dir* dir, struct bin_attribute* attr, int index);
  struct attribute** attrs;  // null-ended
  struct bin_attribute** bin_attrs;  // null-ended
};

// A device class ("class" is a keyword here, hence the longer name).
struct device_class {
  const char* name;
  const struct attribute_group** class_groups;
  const struct attribute_group** dev_groups;  // attribute files of every device
};

struct device {
  struct attr_dir dir;
  struct device* parent;
  struct device_class* dev_class;
  dev_t devt;
  void* driver_data;
  void* platform_data;
  struct device_node* of_node;
  void (*release)(struct device* dev);
};

static inline const char* dev_name(const struct device* dev) { return dev->dir.name; }
static inline void* dev_get_drvdata(const struct device* dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device* dev, void* data) { dev->driver_data = data; }
static inline struct device* dir_device(struct attr_dir* dir) {
  return kapi_enclosing(dir, struct device, dir);
}

#define ATTR_FILE(aname, amode, ashow, astore) \
  struct device_attribute dev_attr_##aname = {{#aname, (amode)}, ashow, astore}
#define ATTR_FILE_READ(aname) ATTR_FILE(aname, 0444, aname##_show, nullptr)
#define ATTR_FILE_READ_WRITE(aname) ATTR_FILE(aname, 0644, aname##_show, aname##_store)
#define ATTR_FILE_WRITE(aname) ATTR_FILE(aname, 0200, nullptr, aname##_store)
#define BIN_ATTR_FILE(aname, amode, aread, awrite, asize) \
  struct bin_attribute bin_attr_##aname = {{#aname, (amode)}, (asize), nullptr, aread, awrite}
