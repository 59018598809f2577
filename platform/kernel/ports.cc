// I/O port resources, and port instructions of module code emulated for
// device models: in user mode an in/out instruction faults, the handler
// decodes it, hands the access to the model and steps over it.
#include <signal.h>
#include <ucontext.h>

#include <cstring>
#include <list>
#include <map>

#include "platform/kernel/internal.h"

namespace kernel {

using namespace internal;

namespace {

// Keyed by base port in the map. The model is borrowed: neither unmap nor reset_ports deletes it.
struct Mapping {
  u16 count;
  ports::Model* model;
};
std::map<u16, Mapping>& mappings() {
  static auto* m = new std::map<u16, Mapping>;
  return *m;
}

struct sigaction previous_segv;
bool handler_installed = false;

ports::Model* model_for(u16 port, u16* base) {
  auto& m = mappings();
  // upper_bound finds the first base above port, so the entry before it is the only candidate.
  // With base 0x3f8 and count 8, port 0x3fa is found, while 0x400 fails the check against base +
  // count.
  auto it = m.upper_bound(port);
  if (it == m.begin()) return nullptr;
  --it;
  if (port >= it->first + it->second.count) return nullptr;
  *base = it->first;
  return it->second.model;
}

u32 port_in(u16 port, int size) {
  u16 base;
  if (ports::Model* m = model_for(port, &base)) return m->in(port, size);
  bug(format("in from port %#x where no device answers", port));
  // With no model the read gives all ones in the access width, after reporting the port.
  return size == 1 ? 0xff : size == 2 ? 0xffff : 0xffffffffu;
}
void port_out(u16 port, int size, u32 value) {
  u16 base;
  if (ports::Model* m = model_for(port, &base)) return m->out(port, size, value);
  bug(format("out %#x to port %#x where no device answers", value, port));
}

// Emulates the faulting instruction if it is a port access in module code: decode it, call the
// model, store the result, move past it. Other faults go to the previous handler.
void on_segv(int sig, siginfo_t* info, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  greg_t* regs = uc->uc_mcontext.gregs;
  const u8* ip = reinterpret_cast<const u8*>(regs[REG_RIP]);
  std::string owner;
  if (address_in_module(ip, &owner)) {
    int size = 4, length = 1;
    const u8* op = ip;
    // The 0x66 prefix narrows the default 4-byte access to 2 bytes and adds a byte to the length.
    if (*op == 0x66) {
      size = 2;
      ++op;
      ++length;
    }
    u16 port = u16(regs[REG_RDX]);
    bool handled = true;
    switch (*op) {
      // These forms carry the port in the byte after the opcode, so they are one byte longer; the
      // 0xec to 0xef forms take it from DX.
      case 0xe4: case 0xe5: case 0xe6: case 0xe7:
        port = op[1];
        ++length;
        break;
      case 0xec: case 0xed: case 0xee: case 0xef:
        break;
      default:
        handled = false;
    }
    if (handled) {
      // Even opcodes are the byte forms, which stay one byte wide even after a prefix.
      if (*op == 0xe4 || *op == 0xe6 || *op == 0xec || *op == 0xee) size = 1;
      bool is_in = *op == 0xe4 || *op == 0xe5 || *op == 0xec || *op == 0xed;
      u64& rax = reinterpret_cast<u64&>(regs[REG_RAX]);
      if (is_in) {
        u32 v = port_in(port, size);
        // Narrow reads keep the rest of RAX: 0x1234 with a byte read of 0x56 becomes 0x1256.
        if (size == 1) rax = (rax & ~0xffull) | (v & 0xff);
        else if (size == 2) rax = (rax & ~0xffffull) | (v & 0xffff);
        else rax = v;  // a 32-bit write clears the upper half
      } else {
        u32 v = size == 1 ? u32(rax & 0xff) : size == 2 ? u32(rax & 0xffff) : u32(rax);
        port_out(port, size, v);
      }
      // Without this step the same instruction would fault again on return.
      regs[REG_RIP] += length;
      return;
    }
  }
  // Not ours: hand the fault to whoever handled it before.
  sigaction(SIGSEGV, &previous_segv, nullptr);
}

void install_handler() {
  if (handler_installed) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_segv;
  // SA_NODEFER leaves SIGSEGV unblocked while a model runs, so a fault inside the model is
  // delivered to this handler too.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, &previous_segv);
  handler_installed = true;
}

struct Region {
  resource* res;
  std::string name;
};
// A list, because elements must not move: each resource's name points into its Region's string.
std::list<Region>& regions() {
  static auto* r = new std::list<Region>;
  return *r;
}

}  // namespace

namespace internal {
void reset_ports() {
  Guard g(tables());
  mappings().clear();
  // The resources are owned here, so child is cleared below to leave no pointer to the freed ones.
  for (Region& r : regions()) delete r.res;
  regions().clear();
  svc::ioport_resource.child = nullptr;
  install_handler();
}
void check_ports(std::vector<std::string>& out) {
  Guard g(tables());
  for (Region& r : regions())
    out.push_back(format("I/O ports %#llx-%#llx (%s) not released", r.res->start, r.res->end,
                         r.name.c_str()));
}
}  // namespace internal

namespace ports {

void map(u16 base, u16 count, Model* model) {
  Guard g(tables());
  install_handler();
  mappings()[base] = {count, model};
}
void unmap(u16 base) {
  Guard g(tables());
  mappings().erase(base);
}

// Both ends are inclusive, so touching ranges do not clash: 0x60-0x63 and 0x64-0x67 can coexist.
// An empty range is never busy.
bool region_busy(resource_size_t start, resource_size_t n) {
  if (n == 0) return false;
  // A range running past the top of the address space ends there.
  resource_size_t last = start + n - 1 < start ? ~resource_size_t(0) : start + n - 1;
  Guard g(tables());
  for (Region& r : regions())
    if (start <= r.res->end && last >= r.res->start) return true;
  return false;
}

// Returns null if the range is empty, leaves the port space or overlaps a held region. region_busy
// takes tables() again, so that lock must be re-entrant.
resource* request_region(resource_size_t start, resource_size_t n, const char* name) {
  Guard g(tables());
  // Checked without start + n, which wraps for a base near the top.
  const resource_size_t top = svc::ioport_resource.end;
  // With top 0xffff and start 0xfff8, n = 8 passes since 7 <= 7, and n = 9 is refused.
  if (n == 0 || start > top || n - 1 > top - start || region_busy(start, n)) return nullptr;
  auto* r = new resource{};
  r->start = start;
  r->end = start + n - 1;
  r->flags = IORESOURCE_IO | IORESOURCE_BUSY;
  r->parent = &svc::ioport_resource;
  regions().push_back({r, name ? name : ""});
  // Taken from the stored element, not the temporary, whose string is gone by now.
  r->name = regions().back().name.c_str();
  r->sibling = svc::ioport_resource.child;
  svc::ioport_resource.child = r;
  return r;
}

u32 in(u16 port, int size) { return port_in(port, size); }
void out(u16 port, int size, u32 value) { port_out(port, size, value); }

}  // namespace ports

namespace svc {

struct resource ioport_resource = {0, 0xffff, "PCI IO", IORESOURCE_IO, 0, nullptr, nullptr, nullptr};

void __release_region(struct resource* parent, resource_size_t start, resource_size_t n) {
  Guard g(tables());
  if (parent != &ioport_resource) {
    bug("__release_region under an unknown parent");
    return;
  }
  auto& rs = regions();
  for (auto it = rs.begin(); it != rs.end(); ++it) {
    resource* r = it->res;
    // Only an exact match of start and length is released; part of a region cannot be freed.
    if (r->start != start || r->end != start + n - 1) continue;
    // Walks the links rather than the nodes, so removing the first child needs no special case.
    // Unlinking comes before the delete so that the chain never holds a freed resource.
    for (resource** link = &ioport_resource.child; *link; link = &(*link)->sibling)
      if (*link == r) {
        *link = r->sibling;
        break;
      }
    delete r;
    rs.erase(it);
    return;
  }
  bug(format("trying to free nonexistent resource <%#llx-%#llx>", start, start + n - 1));
}

}  // namespace svc

}  // namespace kernel
