// PCI host-bridge records: configuration access and ECAM windows.
#pragma once

#include "modules/api/types.h"
#include "modules/api/ioport.h"

// Configuration access to a bus goes through its pci_ops, with devfn naming the target and where
// the register; the bus's sysdata leads to the window whose mapping and bus range serve the
// access.
struct pci_bus;
struct device;

struct pci_ops {
  void* (*map_bus)(struct pci_bus* bus, unsigned int devfn, int where);
  int (*read)(struct pci_bus* bus, unsigned int devfn, int where, int size, u32* val);
  int (*write)(struct pci_bus* bus, unsigned int devfn, int where, int size, u32 val);
};

struct pci_config_window;
struct pci_ecam_ops {
  unsigned int bus_shift;  // 0: the standard 20
  struct pci_ops pci_ops;
  int (*init)(struct pci_config_window* cfg);
};

struct pci_config_window {
  struct resource res;
  struct resource busr;  // bus numbers this window covers
  unsigned int bus_shift;
  void* priv;
  const struct pci_ecam_ops* ops;
  void* win;  // mapped configuration space
  struct device* parent;
};

struct pci_bus {
  struct pci_bus* parent;
  void* sysdata;  // the bridge's pci_config_window
  struct pci_ops* ops;
  unsigned char number;
  unsigned char primary;
};

#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)
// Slot sits above three function bits: slot 3, function 2 packs to 26, and PCI_SLOT and PCI_FUNC
// split it again. Oversized inputs are masked, so slot 32 becomes 0.
#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCIBIOS_SUCCESSFUL 0x00
#define PCIBIOS_DEVICE_NOT_FOUND 0x86
#define PCIBIOS_BAD_REGISTER_NUMBER 0x87
