#include "boot/extract/data_node_walk.h"

#include "boot/arch/arch.h"
#include "boot/support/cmdline.h"

extern "C" {

void data_node_walk_start(data_node_walk* walk, uint64_t head) {
  walk->current = 0;
  walk->next = head;
  walk->saved = 0;
  walk->steps = 0;
  walk->lap = 0;
  walk->lap_limit = 1;
}

void data_node_walk_start_page(data_node_walk* walk) {
  data_node_walk_start(walk, active_boot_param_page->header_copy.boot_data_list);
}

// Brent's cycle check: `saved` is renewed at doubling distances, so any loop
// brings the walk back onto it within twice the loop's length.
const bootabi::boot_data_node* data_node_walk_next(data_node_walk* walk) {
  uint64_t address = walk->next;
  if (address == 0 || address == walk->saved || walk->steps >= data_node_walk_limit) {
    walk->next = 0;
    return nullptr;
  }
  if (walk->lap == walk->lap_limit) {
    walk->saved = address;
    walk->lap = 0;
    walk->lap_limit *= 2;
  }
  ++walk->lap;
  ++walk->steps;
  auto* node = static_cast<const bootabi::boot_data_node*>(arch::physical(address));
  walk->current = address;
  walk->next = node->next_node;
  return node;
}

}  // extern "C"
