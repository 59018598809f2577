// Interrupt handler results.
#pragma once

enum irqreturn : int {
  IRQ_NONE = 0,
  IRQ_HANDLED = 1,
  IRQ_WAKE_THREAD = 2,
};
typedef enum irqreturn irqreturn_t;
