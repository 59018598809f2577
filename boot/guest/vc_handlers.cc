// The #VC handlers: the early one answers CPUID alone (from the protected
// table or the GHCB MSR protocol); the full one decodes the faulting
// instruction and emulates RDTSC, RDTSCP, CPUID and port I/O through GHCB
// exits. Whatever cannot be emulated terminates the guest with (0, 0): the
// hypervisor's answers are checked, never trusted.
#include "boot/arch/arch.h"
#include "boot/extract/exceptions.h"
#include "boot/guest/decoder.h"
#include "boot/guest/sev.h"
#include "boot/support/memory.h"

using namespace bootabi;

namespace {
constexpr uint64_t rflags_direction = 1u << 10;
constexpr unsigned instruction_max = 15;
constexpr int decode_64bit = 1;
constexpr int cpuid_no_table = -95;
constexpr uint64_t exit_intercept_first = 0x40, exit_intercept_last = 0x5f;

// Exit information 1 of a port access.
enum : uint64_t {
  ioio_in = 1u << 0,
  ioio_string = 1u << 2,
  ioio_rep = 1u << 3,
  ioio_size8 = 0x10,
  ioio_size16 = 0x20,
  ioio_size32 = 0x40,
  ioio_address16 = 0x80,
  ioio_address32 = 0x100,
  ioio_address64 = 0x200,
  ioio_segment_ds = 3u << 10,
};
constexpr unsigned ioio_port_shift = 16;

[[noreturn]] void vc_terminate() {
  ghcb_msr_request_termination(reason_set_general, reason_general_vc);
}
void vc_require(bool condition) {
  if (!condition) vc_terminate();
}

uint64_t low_bits(uint64_t value, unsigned bits) {
  return bits >= 64 ? value : value & ((1ull << bits) - 1);
}

bool opcode_is_0f(const decoded_instruction& insn, uint8_t second) {
  const decoded_part& op = insn.opcode_bytes;
  return op.byte_count == 2 && op.bytes[0] == 0x0f && op.bytes[1] == second;
}

// IN, OUT, INS, OUTS in their legacy encodings; the same byte after a VEX,
// EVEX or REX2 prefix is another instruction.
bool opcode_is_port_io(const decoded_instruction& insn) {
  if (insn.opcode_bytes.byte_count != 1 || insn.vex_bytes.byte_count != 0 ||
      insn.rex_bytes.byte_count > 1)
    return false;
  uint8_t op = insn.opcode_bytes.bytes[0];
  return (op >= 0x6c && op <= 0x6f) || (op >= 0xe4 && op <= 0xe7) || (op >= 0xec && op <= 0xef);
}

void exit_or_terminate(vc_emulation_context& ctx, uint64_t code, uint64_t info1, uint64_t info2) {
  vc_require(ghcb_hypervisor_exit_call(current_ghcb, &ctx, code, info1, info2) == vc_ok);
}

// RDTSC and RDTSCP: the hypervisor's full 64-bit RAX, RDX (and RCX).
void emulate_time_stamp(vc_emulation_context& ctx, bool with_aux) {
  ghcb_page* g = current_ghcb;
  exit_or_terminate(ctx, with_aux ? exit_rdtscp : exit_rdtsc, 0, 0);
  vc_require(GHCB_FIELD_VALID(g, rax) && GHCB_FIELD_VALID(g, rdx) &&
             (!with_aux || GHCB_FIELD_VALID(g, rcx)));
  ctx.frame->rax = g->rax;
  ctx.frame->rdx = g->rdx;
  if (with_aux) ctx.frame->rcx = g->rcx;
}

void emulate_cpuid(vc_emulation_context& ctx) {
  trap_register_frame* f = ctx.frame;
  ghcb_page* g = current_ghcb;
  cpuid_leaf_record leaf = {static_cast<uint32_t>(f->rax), static_cast<uint32_t>(f->rcx), 0, 0, 0, 0};
  int r = cpuid_table_lookup_and_fixup(g, &ctx, &leaf);
  if (r == 0) {
    f->rax = leaf.eax;
    f->rbx = leaf.ebx;
    f->rcx = leaf.ecx;
    f->rdx = leaf.edx;
    return;
  }
  vc_require(r == cpuid_no_table);
  GHCB_FIELD_SET(g, rax, f->rax);
  GHCB_FIELD_SET(g, rcx, f->rcx);
  GHCB_FIELD_SET(g, xcr0, enabled_xfeatures());
  exit_or_terminate(ctx, exit_cpuid, 0, 0);
  vc_require(GHCB_FIELD_VALID(g, rax) && GHCB_FIELD_VALID(g, rbx) && GHCB_FIELD_VALID(g, rcx) &&
             GHCB_FIELD_VALID(g, rdx));
  f->rax = g->rax;
  f->rbx = g->rbx;
  f->rcx = g->rcx;
  f->rdx = g->rdx;
}

// IN and OUT: one value through the GHCB's RAX, cut to the port width.
void emulate_port_plain(vc_emulation_context& ctx, uint64_t info, unsigned bits) {
  trap_register_frame* f = ctx.frame;
  ghcb_page* g = current_ghcb;
  bool in = info & ioio_in;
  GHCB_FIELD_SET(g, rax, in ? 0 : low_bits(f->rax, bits));
  exit_or_terminate(ctx, exit_ioio, info, 0);
  if (!in) return;
  vc_require(GHCB_FIELD_VALID(g, rax));
  f->rax = low_bits(g->rax, bits);
}

// INS and OUTS: at most one shared buffer of elements per exit. Returns
// true when the instruction is complete; a REP form with RCX left over
// returns false and runs again from where this exit stopped.
bool emulate_port_string(vc_emulation_context& ctx, uint64_t info, unsigned bits) {
  trap_register_frame* f = ctx.frame;
  ghcb_page* g = current_ghcb;
  bool in = info & ioio_in, rep = info & ioio_rep;
  uint64_t size = bits / 8;
  // The whole RCX counts, so an RCX with a zero low half still makes
  // progress and the instruction ends exactly when RCX does.
  uint64_t count = rep ? f->rcx : 1;
  if (count > ghcb_shared_buffer_size / size) count = ghcb_shared_buffer_size / size;
  uint64_t step = (f->rflags & rflags_direction) ? 0 - size : size;
  if (!in) {
    for (uint64_t i = 0; i < count; ++i)
      boot_memcpy(g->shared_buffer + i * size, reinterpret_cast<const void*>(f->rsi + i * step), size);
  }
  GHCB_FIELD_SET(g, sw_scratch, reinterpret_cast<uint64_t>(g->shared_buffer));
  exit_or_terminate(ctx, exit_ioio, info, count);
  if (in) {
    for (uint64_t i = 0; i < count; ++i)
      boot_memcpy(reinterpret_cast<void*>(f->rdi + i * step), g->shared_buffer + i * size, size);
    f->rdi += count * step;
  } else {
    f->rsi += count * step;
  }
  if (!rep) return true;
  f->rcx -= count;
  return f->rcx == 0;
}

bool emulate_port_io(vc_emulation_context& ctx) {
  uint64_t info = ioio_exit_info(&ctx.instruction, ctx.frame->rdx);
  unsigned bits = (info & ioio_size8) ? 8 : (info & ioio_size16) ? 16 : 32;
  if (!(info & ioio_string)) {
    emulate_port_plain(ctx, info, bits);
    return true;
  }
  return emulate_port_string(ctx, info, bits);
}
}  // namespace

uint64_t ioio_exit_info(const decoded_instruction* insn, uint64_t rdx) {
  // Opcodes 6c-6f, e4-e7, ec-ef: bit 1 clear for input, bit 0 clear for bytes.
  uint8_t op = insn->opcode_bytes.bytes[0];
  bool string = op >= 0x6c && op <= 0x6f, in = !(op & 2), byte_form = !(op & 1);
  uint64_t info = 0;
  if (in) info |= ioio_in;
  if (string) info |= ioio_string;
  for (uint8_t prefix : insn->legacy_prefixes.bytes)
    if (prefix == 0xf2 || prefix == 0xf3) info |= ioio_rep;
  info |= byte_form ? ioio_size8 : insn->operand_size == 2 ? ioio_size16 : ioio_size32;
  info |= insn->address_size == 2 ? ioio_address16 : insn->address_size == 4 ? ioio_address32
                                                                              : ioio_address64;
  if (string && !in) info |= ioio_segment_ds;
  uint16_t port = (op & 0xfc) == 0xe4 ? insn->immediate_first.bytes[0] : static_cast<uint16_t>(rdx);
  return info | uint64_t{port} << ioio_port_shift;
}

extern "C" {

void vc_cpuid_only_handler(trap_register_frame* frame, uint64_t exit_code) {
  const auto* code = reinterpret_cast<const uint8_t*>(frame->rip);
  vc_require(exit_code == exit_cpuid && code[0] == 0x0f && code[1] == 0xa2);
  cpuid_leaf_record leaf = {static_cast<uint32_t>(frame->rax), static_cast<uint32_t>(frame->rcx), 0, 0, 0, 0};
  int r = cpuid_table_lookup_and_fixup(nullptr, nullptr, &leaf);
  if (r == cpuid_no_table) r = cpuid_via_ghcb_msr(&leaf);
  vc_require(r == 0);
  frame->rax = leaf.eax;
  frame->rbx = leaf.ebx;
  frame->rcx = leaf.ecx;
  frame->rdx = leaf.edx;
  // A #VC proves SEV-ES: an answer denying SEV in these leaves is a lie.
  if (leaf.function == cpuid_extended_max) vc_require(leaf.eax >= cpuid_sev_leaf);
  if (leaf.function == cpuid_sev_leaf) vc_require(leaf.eax & cpuid_sev_supported);
  frame->rip += 2;
}

void vc_exception_dispatch(trap_register_frame* frame, uint64_t exit_code) {
  if (!current_ghcb) vc_require(boot_ghcb_page_prepare());
  ghcb_page* g = current_ghcb;
  g->sw_exit_code = 0;
  g->valid_bitmap[0] = g->valid_bitmap[1] = 0;
  vc_emulation_context ctx;
  bytes_fill(&ctx, 0, sizeof ctx);
  ctx.frame = frame;
  vc_require(exit_code < exit_intercept_first || exit_code > exit_intercept_last);

  uint8_t bytes[instruction_max];
  boot_memcpy(bytes, reinterpret_cast<const void*>(frame->rip), sizeof bytes);
  vc_require(decode_one_instruction(&ctx.instruction, bytes, sizeof bytes, decode_64bit) >= 0);
  const decoded_instruction& insn = ctx.instruction;

  bool complete = true;
  switch (exit_code) {
    case exit_rdtsc:
      vc_require(opcode_is_0f(insn, 0x31));
      emulate_time_stamp(ctx, false);
      break;
    case exit_rdtscp:
      vc_require(opcode_is_0f(insn, 0x01) && insn.modrm_byte.byte_count == 1 &&
                 insn.modrm_byte.bytes[0] == 0xf9);
      emulate_time_stamp(ctx, true);
      break;
    case exit_cpuid:
      vc_require(opcode_is_0f(insn, 0xa2));
      emulate_cpuid(ctx);
      break;
    case exit_ioio:
      vc_require(opcode_is_port_io(insn));
      complete = emulate_port_io(ctx);
      break;
    default:
      vc_terminate();
  }
  if (complete) frame->rip += insn.total_length;
}

}  // extern "C"
