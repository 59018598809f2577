// C2 port class: what a board driver fills and gets back. The board driver
// owns the two lines (clock, bidirectional data) and hands over callbacks;
// the class does all framing and timing through them.
#pragma once

#include "modules/api/device.h"
#include "modules/api/lock.h"
#include "modules/api/types.h"

#define C2PORT_NAME_LEN 32

struct c2port_handle;

// Filled by the board driver; the class only reads it.
struct c2port_line_ops {
  u16 block_size;                                              // bytes per flash block
  u16 blocks_num;                                              // number of flash blocks
  void (*set_access)(struct c2port_handle* port, int status);  // 1: connect the lines
  void (*set_data_dir)(struct c2port_handle* port, int dir);   // 1: host releases data
  int (*get_data)(struct c2port_handle* port);
  void (*set_data)(struct c2port_handle* port, int level);
  void (*set_clock)(struct c2port_handle* port, int level);
};

// One per registered port.
struct c2port_handle {
  u8 access : 1;        // lines connected
  u8 flash_access : 1;  // flash programming enabled
  int id;
  char name[C2PORT_NAME_LEN];
  const struct c2port_line_ops* line_ops;
  struct mutex mutex;  // serialises the port's C2 traffic
  struct device* dev;
};

extern "C" {
struct c2port_handle* c2port_device_register(const char* name, const struct c2port_line_ops* ops);
void c2port_device_unregister(struct c2port_handle* port);
}
