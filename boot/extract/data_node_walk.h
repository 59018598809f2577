// One walker for the loader's boot_data_node list. The list comes from
// outside the image, so the walk is bounded: it stops at a node it has
// seen before (a cycle) and after a fixed number of nodes.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"

inline constexpr uint32_t data_node_walk_limit = 1024;

struct data_node_walk {
  uint64_t current;    // address of the node handed out last
  uint64_t next;       // address of the node to hand out next; 0 = end
  uint64_t saved;      // cycle check: a node the walk must not meet again
  uint32_t steps;      // nodes handed out
  uint32_t lap;        // steps since `saved` was taken
  uint32_t lap_limit;  // when `saved` is taken again (doubles each time)
};

extern "C" {
void data_node_walk_start(data_node_walk* walk, uint64_t head);
// The next node of the list, or null at its end, on a cycle or at the limit.
const bootabi::boot_data_node* data_node_walk_next(data_node_walk* walk);
// The list of the active page's loader header.
void data_node_walk_start_page(data_node_walk* walk);
}
