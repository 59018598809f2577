// The firmware-stub tests run at both firmware widths: "--ia32" makes every
// simulated firmware serve the IA32 layout through the call thunk's double.
// The tests run on a stack below 4 GiB (and the binary is linked at a fixed
// low address), because everything the stub hands 32-bit firmware must lie
// there, its own stack and data included.
#include <gtest/gtest.h>
#include <pthread.h>
#include <string.h>
#include <sys/mman.h>

#include <cstdio>

#include "platform/firmware/sim_ia32.h"

namespace {

struct run {
  int result = 1;
};

void* run_tests(void* arg) {
  static_cast<run*>(arg)->result = RUN_ALL_TESTS();
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i)
    if (strcmp(argv[i], "--ia32") == 0) simfw::default_ia32 = true;

  constexpr size_t stack_bytes = 16u << 20;
  // Clear of the simulated firmware's arenas (from 0x40000000 up).
  void* want = reinterpret_cast<void*>(0x30000000);
  void* stack = mmap(want, stack_bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_STACK, -1, 0);
  if (stack != want) {
    perror("stack below 4 GiB");
    return 1;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, stack_bytes);
  run r;
  pthread_t thread;
  if (pthread_create(&thread, &attr, run_tests, &r) != 0) return 1;
  pthread_join(thread, nullptr);
  return r.result;
}
