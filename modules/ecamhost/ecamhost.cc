// Generic ECAM host bridge: a platform driver for bridges that the device
// tree describes as a plain memory-mapped configuration window. Probing and
// removal are the host-bridge library's; this driver only says, per
// compatible, how the window is addressed.
#include "modules/api/kapi.h"

extern "C" {

// Plain CAM: bus number at bit 16, so 256 bytes of configuration per function.
static const struct pci_ecam_ops gen_pci_cfg_cam_bus_ops = {
    .bus_shift = 16,
    .pci_ops = {
        .map_bus = pci_ecam_map_bus,
        .read = pci_generic_config_read,
        .write = pci_generic_config_write,
    },
};

// These bridges answer on their root bus for device 0 only; every other
// device number there would alias it, so it must read as absent.
static void* pci_dw_ecam_map_bus(struct pci_bus* bus, unsigned int devfn, int where) {
  struct pci_config_window* cfg = (struct pci_config_window*)bus->sysdata;

  if (bus->number == cfg->busr.start && PCI_SLOT(devfn) > 0) return nullptr;

  return pci_ecam_map_bus(bus, devfn, where);
}

static const struct pci_ecam_ops pci_dw_ecam_bus_ops = {
    .bus_shift = 0,
    .pci_ops = {
        .map_bus = pci_dw_ecam_map_bus,
        .read = pci_generic_config_read,
        .write = pci_generic_config_write,
    },
};

static const struct of_device_id gen_pci_of_match[] = {
    {.compatible = "pci-host-cam-generic", .data = &gen_pci_cfg_cam_bus_ops},
    {.compatible = "pci-host-ecam-generic", .data = &pci_generic_ecam_ops},
    {.compatible = "marvell,armada8k-pcie-ecam", .data = &pci_dw_ecam_bus_ops},
    {.compatible = "socionext,synquacer-pcie-ecam", .data = &pci_dw_ecam_bus_ops},
    {.compatible = "snps,dw-pcie-ecam", .data = &pci_dw_ecam_bus_ops},
    {},
};

static struct platform_driver gen_pci_driver = {
    .probe = pci_host_common_probe,
    .remove = pci_host_common_remove,
    .driver = {
        .name = "ecamhost",
        .of_match_table = gen_pci_of_match,
    },
};

int __init gen_pci_driver_init(void) {
  return __platform_driver_register(&gen_pci_driver, (&__this_module));
}

void __exit gen_pci_driver_exit(void) { platform_driver_unregister(&gen_pci_driver); }

}  // extern "C"

LICENSE_RECORD("GPL v2");
// Found on demand by the compatibles of the match table, last entry first.
ALIAS_RECORD("of:N*T*Csnps,dw-pcie-ecamC*");
ALIAS_RECORD("of:N*T*Csnps,dw-pcie-ecam");
ALIAS_RECORD("of:N*T*Csocionext,synquacer-pcie-ecamC*");
ALIAS_RECORD("of:N*T*Csocionext,synquacer-pcie-ecam");
ALIAS_RECORD("of:N*T*Cmarvell,armada8k-pcie-ecamC*");
ALIAS_RECORD("of:N*T*Cmarvell,armada8k-pcie-ecam");
ALIAS_RECORD("of:N*T*Cpci-host-ecam-genericC*");
ALIAS_RECORD("of:N*T*Cpci-host-ecam-generic");
ALIAS_RECORD("of:N*T*Cpci-host-cam-genericC*");
ALIAS_RECORD("of:N*T*Cpci-host-cam-generic");

module_init(gen_pci_driver_init);
module_exit(gen_pci_driver_exit);
MODULE_RECORD("ecamhost");
