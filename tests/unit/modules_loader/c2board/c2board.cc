// A board driver as a module of its own: it registers one C2 port through
// the core module's exports while loaded, so core is in use until it goes.
// Built like the real modules, for the loader's tests only.
#include "modules/api/kapi.h"
// Hidden, like the kernel's exports, so the calls into core are place-relative
// rather than through a GOT the loader does not build.
#pragma GCC visibility push(hidden)
#include "modules/c2port/c2port.h"
#pragma GCC visibility pop

extern "C" {

static void c2board_set_access(struct c2port_handle* port, int status) {}
static void c2board_set_data_dir(struct c2port_handle* port, int dir) {}
static int c2board_get_data(struct c2port_handle* port) { return 1; }
static void c2board_set_data(struct c2port_handle* port, int level) {}
static void c2board_set_clock(struct c2port_handle* port, int level) {}

static const struct c2port_line_ops c2board_ops = {
    .block_size = 512,
    .blocks_num = 30,
    .set_access = c2board_set_access,
    .set_data_dir = c2board_set_data_dir,
    .get_data = c2board_get_data,
    .set_data = c2board_set_data,
    .set_clock = c2board_set_clock,
};

static struct c2port_handle* c2board_port;

int __init c2board_init(void) {
  c2board_port = c2port_device_register("c2board", &c2board_ops);
  return IS_ERR(c2board_port) ? (int)PTR_ERR(c2board_port) : 0;
}

void __exit c2board_exit(void) { c2port_device_unregister(c2board_port); }

}  // extern "C"

LICENSE_RECORD("GPL");
module_init(c2board_init);
module_exit(c2board_exit);
MODULE_RECORD("c2board");
