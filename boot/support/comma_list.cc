// Whether a comma-separated option list names a word (case-sensitive).
#include "boot/support/cmdline.h"
#include "boot/support/string.h"

extern "C" bool comma_list_contains(const char* list, const char* word) {
  if (*list == 0) return false;
  const size_t len = string_length(word);
  for (;;) {
    // A zero compare means list holds word's len bytes, so list[len] is in bounds.
    if (string_compare_n(list, word, len) == 0 && (list[len] == ',' || list[len] == 0))
      return true;
    list = char_find(list, ',');
    if (!list) return false;
    ++list;
  }
}
