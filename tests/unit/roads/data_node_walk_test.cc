// The bounded walk over a loader's boot_data_node list.
#include "roads_fixture.h"

#include "boot/extract/data_node_walk.h"

namespace roads {
namespace {

// Links 16-byte nodes by index into plain, cyclic and overlong lists and walks each to its end.
// The walk has to finish on every shape, visit each reachable node, and keep returning null once
// it has ended.
TEST(DataNodeWalk, EndsAtTheEndOnACycleAndAtTheLimit) {
  constexpr size_t n = 1500;
  guarded_memory block{n * 16, {.align = 0x1000}};
  auto* nodes = reinterpret_cast<bootabi::boot_data_node*>(block.data());
  auto link = [&](size_t i, int64_t next) {
    nodes[i].next_node = next < 0 ? 0 : block.address() + 16 * next;
    nodes[i].node_type = static_cast<uint32_t>(i);
    nodes[i].data_length = 0;
  };
  struct {
    const char* name;
    std::vector<int64_t> next;  // next index per node, -1 ends
    // A cycle may be noticed late, so up to two rounds are allowed: four nodes in a loop may give
    // eight steps, while a plain list may not repeat a node.
    size_t max_distinct, max_steps;
  } cases[] = {
      {"plain list", {1, 2, -1}, 3, 3},
      {"self loop", {0}, 1, 2},
      {"loop back to the head", {1, 2, 3, 0}, 4, 8},
      {"loop into the middle", {1, 2, 3, 4, 5, 2}, 6, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.next.size(); ++i) link(i, c.next[i]);
    data_node_walk walk;
    data_node_walk_start(&walk, block.address());
    std::set<uint64_t> seen;
    size_t steps = 0;
    while (data_node_walk_next(&walk)) {
      seen.insert(walk.current);
      // The bound is asserted inside the loop, so a walk that never ends fails instead of hanging.
      ASSERT_LE(++steps, c.max_steps);
    }
    EXPECT_EQ(seen.size(), c.max_distinct);
    EXPECT_EQ(data_node_walk_next(&walk), nullptr);  // stays at the end
  }
  for (size_t i = 0; i < n; ++i) link(i, i + 1 < n ? static_cast<int64_t>(i + 1) : -1);
  data_node_walk walk;
  data_node_walk_start(&walk, block.address());
  size_t steps = 0;
  while (data_node_walk_next(&walk)) ++steps;
  // These 1500 nodes hold no cycle, so the step limit alone has to stop the walk.
  EXPECT_EQ(steps, data_node_walk_limit);
  data_node_walk_start(&walk, 0);
  EXPECT_EQ(data_node_walk_next(&walk), nullptr);
}

}  // namespace
}  // namespace roads
