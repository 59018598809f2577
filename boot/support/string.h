/*
 * Compares, measures and searches zero-terminated byte strings through C-linkage functions;
 * lengths count bytes without the terminator.
 */
#pragma once

#include <stddef.h>

extern "C" {
int string_compare(const char* a, const char* b);
int string_compare_n(const char* a, const char* b, size_t n);
size_t string_length(const char* s);
size_t string_length_bounded(const char* s, size_t max);
char* substring_find(const char* haystack, const char* needle);
char* char_find(const char* s, int c);
}
