// Splits the next word off a writable command line into param and value,
// in place. Double quotes group white space and are removed around the
// whole word or around the value.
#include "boot/support/cmdline.h"

extern "C" char* next_param_split(char* args, char** param, char** value) {
  bool in_quotes = false;
  bool quoted = false;
  if (*args == '"') {
    ++args;
    in_quotes = quoted = true;
  }

  size_t i = 0;
  size_t split = 0;  // 0: none (an "=" at index 0 is part of the name)
  for (; args[i] != 0; ++i) {
    if (char_is_space(args[i]) && !in_quotes) break;
    if (split == 0 && args[i] == '=') split = i;
    if (args[i] == '"') in_quotes = !in_quotes;
  }

  *param = args;
  if (split == 0) {
    *value = nullptr;
  } else {
    args[split] = 0;
    *value = args + split + 1;
    if (**value == '"') {
      ++*value;
      if (args[i - 1] == '"') args[i - 1] = 0;
    }
  }
  if (quoted && i > 0 && args[i - 1] == '"') args[i - 1] = 0;

  if (args[i] == 0) return args + i;
  args[i] = 0;
  return whitespace_advance(args + i + 1);
}
