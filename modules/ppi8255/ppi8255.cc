// Standalone 8255 boards for the kalvar framework: a board that is nothing
// but 8255s at fixed I/O bases. The user lists the bases as the device's
// options; each becomes one 8255 digital-I/O subdevice.
#include "modules/api/kapi.h"
#include "modules/api/kalvar.h"

extern "C" {

static int dev_8255_attach(struct kalvar_device* dev, struct kalvar_devconfig* it) {
  struct kalvar_subdevice* s;
  unsigned long iobase;
  int ret;
  int i;

  for (i = 0; i < KALVAR_NDEVCONFOPTS; i++) {
    iobase = it->options[i];
    if (!iobase) break;
  }
  if (i == 0) {
    dev_warn(dev->class_dev, "no devices specified\n");
    return -EINVAL;
  }

  ret = kalvar_alloc_subdevices(dev, i);
  if (ret) return ret;

  for (i = 0; i < dev->n_subdevices; i++) {
    s = &dev->subdevices[i];
    iobase = it->options[i];

    // A base someone else holds leaves its subdevice unused; the rest of
    // the board still works.
    if (__kalvar_request_region(dev, iobase, I8255_SIZE)) {
      s->type = KALVAR_SUBD_UNUSED;
      continue;
    }
    ret = subdev_8255_io_init(dev, s, iobase);
    if (ret) {
      // The framework detaches after a failed attach; detach releases the
      // ports of the used subdevices, so this one must not count as used.
      release_region(iobase, I8255_SIZE);
      s->type = KALVAR_SUBD_UNUSED;
      return ret;
    }
  }

  return 0;
}

static void dev_8255_detach(struct kalvar_device* dev) {
  struct kalvar_subdevice* s;
  int i;

  for (i = 0; i < dev->n_subdevices; i++) {
    s = &dev->subdevices[i];
    if (s->type != KALVAR_SUBD_UNUSED) release_region(subdev_8255_regbase(s), I8255_SIZE);
  }
}

static struct kalvar_driver dev_8255_driver = {
    .driver_name = "8255",
    .module = (&__this_module),
    .attach = dev_8255_attach,
    .detach = dev_8255_detach,
};

int __init dev_8255_driver_init(void) { return kalvar_driver_register(&dev_8255_driver); }

void __exit dev_8255_driver_exit(void) { kalvar_driver_unregister(&dev_8255_driver); }

}  // extern "C"

LICENSE_RECORD("GPL");
DESCRIPTION_RECORD("Kalvar driver for standalone 8255 devices");
AUTHOR_RECORD("Kalvar developers");

module_init(dev_8255_driver_init);
module_exit(dev_8255_driver_exit);
MODULE_RECORD("8255");
