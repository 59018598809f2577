// Doubly linked list node, as the kernel proper links its records.
#pragma once

struct list_head {
  struct list_head* next;
  struct list_head* prev;
};

static inline void INIT_LIST_HEAD(struct list_head* list) {
  list->next = list;
  list->prev = list;
}
static inline bool list_empty(const struct list_head* head) { return head->next == head; }
