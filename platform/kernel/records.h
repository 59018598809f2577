// The records the services share with the modules (layouts only; the
// modules' declarations of the exports stay in modules/api/kapi.h).
#pragma once

#include "modules/api/types.h"
#include "modules/api/errno.h"
#include "modules/api/list.h"
#include "modules/api/lock.h"
#include "modules/api/printk.h"
#include "modules/api/memory.h"
#include "modules/api/device.h"
#include "modules/api/idr.h"
#include "modules/api/packet.h"
#include "modules/api/netdevice.h"
#include "modules/api/irq.h"
#include "modules/api/ioport.h"
#include "modules/api/of.h"
#include "modules/api/platform.h"
#include "modules/api/pci.h"
#include "modules/api/per_cpu.h"
#include "modules/api/module.h"
