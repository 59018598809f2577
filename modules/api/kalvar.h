// What a module sees of the kalvar measurement framework: its driver, device
// and subdevice records, and the exports of its core module and its 8255
// support module (bound by name at load time like the kernel proper's).
#pragma once

#include "modules/api/types.h"

struct device;
struct module;

// Integers a user gives with a device's configuration.
#define KALVAR_NDEVCONFOPTS 32

struct kalvar_devconfig {
  char board_name[20];
  int options[KALVAR_NDEVCONFOPTS];
};

enum kalvar_subdevice_type {
  KALVAR_SUBD_UNUSED = 0,
  KALVAR_SUBD_DIO = 5,  // digital input and output
};

struct kalvar_device;

struct kalvar_subdevice {
  struct kalvar_device* device;
  int index;
  int type;  // enum kalvar_subdevice_type
  int n_chan;
  unsigned int io_bits;  // channels set to output
  void* private_data;
};

struct kalvar_device {
  struct device* class_dev;  // for messages
  const struct kalvar_driver* driver;
  const char* board_name;
  int minor;
  int n_subdevices;
  struct kalvar_subdevice* subdevices;
  void* private_data;
};

struct kalvar_driver {
  struct kalvar_driver* next;
  const char* driver_name;
  struct module* module;
  int (*attach)(struct kalvar_device* dev, struct kalvar_devconfig* it);
  void (*detach)(struct kalvar_device* dev);
  int (*auto_attach)(struct kalvar_device* dev, unsigned long context);
  unsigned int num_names;
  const char* const* board_name;  // num_names names, offset bytes apart
  int offset;
};

// Ports an 8255 occupies from its base: A, B, C and the control register.
#define I8255_SIZE 4

extern "C" {
#define KALVAR_FUNC(owner, ret, name, args) KAPI_HIDDEN ret name args;
#include "modules/api/kalvar_exports.def"
#undef KALVAR_FUNC
}
