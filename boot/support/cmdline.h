// Reading the kernel command line: option values, flag words, the splitter.
#pragma once

#include <stdint.h>

#include "boot/abi/boot_param_page.h"

extern "C" {
// The page every routine of the wrapper reads (command line, randomiser, ...).
extern bootabi::boot_param_page* active_boot_param_page;

extern const uint8_t char_class_table[256];

uint64_t boot_cmdline_address();
int cmdline_value_scan(uint64_t address, const char* option, char* buffer, int size);
int cmdline_flag_scan(uint64_t address, const char* word);
int boot_cmdline_option_value(const char* option, char* buffer, int size);
int boot_cmdline_flag_position(const char* word);
char* whitespace_advance(const char* s);
char* next_param_split(char* args, char** param, char** value);
bool comma_list_contains(const char* list, const char* word);
uint64_t size_with_suffix_parse(const char* s, char** end);
}

enum : uint8_t {
  char_class_upper = 0x01,
  char_class_lower = 0x02,
  char_class_digit = 0x04,
  char_class_control = 0x08,
  char_class_punct = 0x10,
  char_class_space = 0x20,
  char_class_hex = 0x40,
  char_class_hard_space = 0x80,
};

inline bool char_is_space(char c) {
  return (char_class_table[static_cast<uint8_t>(c)] & char_class_space) != 0;
}
