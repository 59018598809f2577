// Device tree: nodes built by tests, references counted.
#include <strings.h>

#include <cstring>
#include <map>
#include <memory>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

// Builds a device tree in memory and answers the lookups drivers make on it, counting the
// references they take. Each NodeInfo owns one device_node with the strings and property data it
// points to, while the nodes are linked to each other by plain pointers. Lookups by path or by CPU
// raise the count through get, and of_node_put lowers it. Nodes stay until reset_of whatever their
// count, and check_of reports counts that did not return to zero.
struct NodeInfo {
  std::unique_ptr<device_node> node;
  std::string name, full_name;
  int refs = 0;
  std::vector<std::unique_ptr<property>> props;
  std::vector<std::unique_ptr<std::string>> prop_names;
  std::vector<std::unique_ptr<std::vector<u8>>> prop_values;
};
struct OfState {
  std::vector<std::unique_ptr<NodeInfo>> nodes;
  device_node* root = nullptr;
};
OfState& state() {
  static auto* s = new OfState;
  return *s;
}
NodeInfo* info_of(const device_node* n) {
  for (auto& i : state().nodes)
    if (i->node.get() == n) return i.get();
  return nullptr;
}
// The caller holds the guard. Null or an unknown node is passed through uncounted.
device_node* get(device_node* n) {
  if (NodeInfo* i = info_of(n)) i->refs++;
  return n;
}
// "cpu@0" becomes "cpu". Without an @, find returns npos and the whole name is kept.
std::string node_base(const std::string& name) { return name.substr(0, name.find('@')); }

// Compatible strings of a node, in order.
std::vector<std::string> compatibles(const device_node* n) {
  std::vector<std::string> out;
  for (const property* p = n->properties; p; p = p->next) {
    if (std::strcmp(p->name, "compatible") != 0) continue;
    const char* s = static_cast<const char*>(p->value);
    const char* end = s + p->length;
    while (s < end) {
      // The value is a run of zero-terminated strings. The bound keeps a last string without its
      // zero inside the property, and the + 1 below steps over the terminator.
      size_t len = strnlen(s, size_t(end - s));
      out.emplace_back(s, len);
      s += len + 1;
    }
  }
  return out;
}
std::string string_property(const device_node* n, const char* name) {
  for (const property* p = n->properties; p; p = p->next)
    if (std::strcmp(p->name, name) == 0 && p->length > 0)
      return std::string(static_cast<const char*>(p->value), strnlen(static_cast<const char*>(p->value), size_t(p->length)));
  return "";
}

}  // namespace

namespace internal {
void reset_of() {
  Guard g(tables());
  // Pointers to nodes and properties obtained earlier are dead after this.
  state().nodes.clear();
  state().root = nullptr;
}
void check_of(std::vector<std::string>& out) {
  Guard g(tables());
  for (auto& i : state().nodes)
    if (i->refs != 0) out.push_back(format("device-tree node %s has %d references left", i->full_name.c_str(), i->refs));
}
}  // namespace internal

namespace of {

device_node* make_root() {
  if (state().root) return state().root;
  return state().root = add_node(nullptr, "");
}
device_node* root() { return state().root; }

device_node* add_node(device_node* parent, const std::string& name) {
  Guard g(tables());
  auto i = std::make_unique<NodeInfo>();
  i->node = std::make_unique<device_node>();
  i->name = name;
  NodeInfo* pi = parent ? info_of(parent) : nullptr;
  // The root's own "/" is left out of the prefix, so its child is "/cpus" and not "//cpus"; a node
  // below that is "/cpus/cpu@0".
  i->full_name = !parent ? "/" : (pi && pi->full_name != "/" ? pi->full_name : "") + "/" + name;
  // These point into strings owned by the NodeInfo. It lives on the heap, so growth of the nodes
  // vector does not move them.
  i->node->name = i->name.c_str();
  i->node->full_name = i->full_name.c_str();
  i->node->parent = parent;
  if (parent) {
    // Walks to the end, so siblings keep the order in which they were added.
    device_node** link = &parent->child;
    while (*link) link = &(*link)->sibling;
    *link = i->node.get();
  }
  device_node* out = i->node.get();
  state().nodes.push_back(std::move(i));
  return out;
}

void set_property(device_node* node, const std::string& name, const std::vector<u8>& value) {
  Guard g(tables());
  NodeInfo* i = info_of(node);
  if (!i) panic("set_property on an unknown node");
  for (property* p = node->properties; p; p = p->next)
    if (name == p->name) {
      // The old buffer stays in prop_values, so a value pointer fetched before the change remains
      // readable until reset_of.
      auto v = std::make_unique<std::vector<u8>>(value);
      p->value = v->data();
      p->length = int(v->size());
      i->prop_values.push_back(std::move(v));
      return;
    }
  auto n = std::make_unique<std::string>(name);
  auto v = std::make_unique<std::vector<u8>>(value);
  auto p = std::make_unique<property>();
  p->name = n->data();
  p->value = v->data();
  p->length = int(v->size());
  property** link = &node->properties;
  while (*link) link = &(*link)->next;
  *link = p.get();
  i->prop_names.push_back(std::move(n));
  i->prop_values.push_back(std::move(v));
  i->props.push_back(std::move(p));
}

void set_strings(device_node* node, const std::string& name, const std::vector<std::string>& strings) {
  std::vector<u8> v;
  for (const auto& s : strings) {
    v.insert(v.end(), s.begin(), s.end());
    v.push_back(0);
  }
  set_property(node, name, v);
}

void set_cells(device_node* node, const std::string& name, const std::vector<u32>& cells) {
  std::vector<u8> v;
  // Most significant byte first: 0x12345678 is stored as 12 34 56 78, the order
  // of_cpu_device_node_get reads.
  for (u32 c : cells)
    for (int shift = 24; shift >= 0; shift -= 8) v.push_back(u8(c >> shift));
  set_property(node, name, v);
}

int refcount(const device_node* node) {
  Guard g(tables());
  NodeInfo* i = info_of(node);
  return i ? i->refs : 0;
}

}  // namespace of

namespace svc {

// Walks an absolute path one component at a time and returns the node with a reference, which the
// caller gives back through of_node_put. For "/soc/uart:fast" the options are "fast" and the path
// is "/soc/uart"; opts is set even if the lookup fails.
struct device_node* of_find_node_opts_by_path(const char* path, const char** opts) {
  Guard g(tables());
  const char* colon = std::strchr(path, ':');
  if (opts) *opts = colon ? colon + 1 : nullptr;
  std::string p(path, colon ? size_t(colon - path) : std::strlen(path));
  device_node* n = state().root;
  if (!n || p.empty() || p[0] != '/') return nullptr;
  size_t pos = 1;
  while (n && pos < p.size()) {
    size_t slash = p.find('/', pos);
    std::string part = p.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
    pos = slash == std::string::npos ? p.size() : slash + 1;
    // Repeated or trailing slashes produce empty parts, which are skipped.
    if (part.empty()) continue;
    device_node* c = n->child;
    // A part without a unit address also matches by base name: "cpu" finds the first of "cpu@0"
    // and "cpu@1", while "cpu@1" must match in full.
    while (c && !(part == c->name || (part.find('@') == std::string::npos && part == node_base(c->name))))
      c = c->sibling;
    n = c;
  }
  return n ? get(n) : nullptr;
}

const struct of_device_id* of_match_node(const struct of_device_id* matches, const struct device_node* node) {
  if (!matches || !node) return nullptr;
  Guard g(tables());
  std::vector<std::string> compat = compatibles(node);
  std::string type = string_property(node, "device_type");
  const of_device_id* best = nullptr;
  int best_score = 0;
  // The table ends at an entry whose three fields are all empty.
  for (const of_device_id* m = matches; m->name[0] || m->type[0] || m->compatible[0]; ++m) {
    int score = 0;
    if (m->compatible[0]) {
      for (size_t i = 0; i < compat.size(); ++i)
        if (strcasecmp(m->compatible, compat[i].c_str()) == 0) {
          // Earlier compatible strings score higher. The step of 4 exceeds the 3 points that type
          // and name can add, so a match on string 1 with both extras still loses to a bare match
          // on string 0.
          score = 0x3fffffff - int(i << 2);
          break;
        }
      if (!score) continue;
    }
    if (m->type[0]) {
      if (strcasecmp(m->type, type.c_str()) != 0) continue;
      score += 2;
    }
    if (m->name[0]) {
      if (node_base(node->name) != m->name) continue;
      score += 1;
    }
    // Strictly greater, so the earlier table entry wins a tie.
    if (score > best_score) {
      best = m;
      best_score = score;
    }
  }
  return best;
}

struct device_node* of_cpu_device_node_get(int cpu) {
  Guard g(tables());
  device_node* cpus = nullptr;
  if (state().root)
    for (device_node* c = state().root->child; c; c = c->sibling)
      if (std::strcmp(c->name, "cpus") == 0) cpus = c;
  if (!cpus) return nullptr;
  for (device_node* c = cpus->child; c; c = c->sibling) {
    if (string_property(c, "device_type") != "cpu") continue;
    for (const property* p = c->properties; p; p = p->next)
      if (std::strcmp(p->name, "reg") == 0 && p->length >= 4) {
        const u8* v = static_cast<const u8*>(p->value);
        // Only the first cell of reg is compared: 00 00 00 01 is CPU 1.
        u32 reg = u32(v[0]) << 24 | u32(v[1]) << 16 | u32(v[2]) << 8 | v[3];
        if (reg == u32(cpu)) return get(c);
      }
  }
  return nullptr;
}

struct property* of_find_property(const struct device_node* np, const char* name, int* lenp) {
  if (!np) return nullptr;
  for (property* p = np->properties; p; p = p->next)
    if (std::strcmp(p->name, name) == 0) {
      // *lenp is left alone when the property is not found.
      if (lenp) *lenp = p->length;
      return p;
    }
  return nullptr;
}

void of_node_put(struct device_node* node) {
  if (!node) return;
  Guard g(tables());
  NodeInfo* i = info_of(node);
  if (!i) {
    bug("of_node_put on an unknown node");
    return;
  }
  // Stops the count from going below zero. Reaching zero does not free the node.
  if (i->refs <= 0) {
    bug("of_node_put without a reference: " + i->full_name);
    return;
  }
  i->refs--;
}

}  // namespace svc

}  // namespace kernel
