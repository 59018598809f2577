// The kalvar measurement framework's core module `kalvar` and its 8255
// support module `kalvar_8255`, which lie outside this system: a small layer
// of our own that publishes their exports to the kernel proper's loader and
// plays the framework's part towards a driver (configuring devices, calling
// attach and detach).
#pragma once

#include <string>
#include <vector>

#include "modules/api/kalvar.h"
#include "platform/kernel/kernel.h"

namespace kalvar {

// Fresh framework state with its exports published; call after
// kernel::reset() (which forgets published exports).
void install();
// Drivers still registered and devices still configured. Empty when the
// framework is clean (ports left reserved show in kernel::problems()).
std::vector<std::string> problems();

bool driver_registered(const std::string& name);

// What the framework saw when a driver's attach returned (before it
// detached a device whose attach failed).
struct AttachReport {
  int result = 0;
  int n_subdevices = 0;
  std::vector<int> types;  // per subdevice
  std::vector<unsigned long> regbases;  // per subdevice: its 8255 base, 0 if none
  // Bases this device requested through the framework that were still
  // reserved, in request order.
  std::vector<unsigned long> reserved;
};

// Configures a device with the named driver and options, as a user's
// configuration request would: the options go into the record's 32 slots
// (more are not passed) with a guard page right behind the record. Returns
// the attach result (-EINVAL without such a driver); on failure the device
// is detached and gone. *out gets the device on success.
int configure(const std::string& driver, const std::vector<int>& options,
              kalvar_device** out = nullptr);
const AttachReport& last_attach();
// Detaches and forgets a configured device.
void unconfigure(kalvar_device* dev);
std::vector<kalvar_device*> devices();

// The mode control word the 8255 set-up writes: mode 0, all ports input.
constexpr u8 kControlAllInput = 0x9b;

}  // namespace kalvar
