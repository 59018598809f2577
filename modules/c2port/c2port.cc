// C2 port class: two-wire programming ports of microcontrollers with a C2 interface.
// Board drivers register a port with their line callbacks; each port becomes
// a class device whose attribute files reach the chip's identity and flash.
// All C2 framing and timing is bit-banged here through the callbacks.
#include "modules/c2port/c2port.h"

#include "modules/api/kapi.h"

#define DRIVER_VERSION "0.51.0"

// C2 registers
#define C2PORT_DEVICEID 0x00
#define C2PORT_REVID 0x01
#define C2PORT_FPCTL 0x02
#define C2PORT_FPDAT 0xB4

// Flash programming commands, written to FPDAT, and the accepting answer
#define C2PORT_BLOCK_READ 0x06
#define C2PORT_BLOCK_WRITE 0x07
#define C2PORT_DEVICE_ERASE 0x03
#define C2PORT_COMMAND_OK 0x0D

// Status, read with an address read
#define C2PORT_OUT_READY 0x01
#define C2PORT_IN_BUSY 0x02

// Bytes per block transfer
#define C2PORT_BLOCK_MAX 128
// Flash addresses go out as two bytes: nothing at or past 64 KiB is reachable.
#define C2PORT_ADDR_LIMIT 0x10000ul

extern "C" {

static DEFINE_SPINLOCK(c2port_idr_lock);
static DEFINE_IDR(c2port_idr);
static struct device_class* c2port_class;

// ---- C2 lines and frames ------------------------------------------------------

// Only the low phase runs with interrupts off: a long low phase resets the chip.
static void c2port_strobe_ck(struct c2port_handle* dev) {
  const struct c2port_line_ops* ops = dev->line_ops;
  // The enable below is unconditional and restores no earlier state, so callers must arrive with
  // interrupts on. The set_clock callback runs with them off and must not sleep.
  local_irq_disable();
  ops->set_clock(dev, 0);
  udelay(1);
  ops->set_clock(dev, 1);
  local_irq_enable();
  udelay(1);
}

// Puts the level on the line before the strobe, so the chip samples a settled bit, lowest bit
// first: the value 1 with count 2 goes out as 1, then 0. The caller must already have taken the
// line with set_data_dir(dev, 0).
static void c2port_send_bits(struct c2port_handle* dev, u8 bits, int count) {
  const struct c2port_line_ops* ops = dev->line_ops;
  for (int i = 0; i < count; i++) {
    ops->set_data(dev, bits & 1);
    c2port_strobe_ck(dev);
    bits >>= 1;
  }
}

// Samples after each strobe. A bit enters at position 7 and the later shifts move it down, so the
// first one received ends as bit 0: the sequence 1, 0, 1, 1, 0, 0, 0, 0 gives 0x0D.
static u8 c2port_receive_byte(struct c2port_handle* dev) {
  const struct c2port_line_ops* ops = dev->line_ops;
  u8 byte = 0;
  for (int i = 0; i < 8; i++) {
    byte >>= 1;
    c2port_strobe_ck(dev);
    if (ops->get_data(dev)) byte |= 0x80;
  }
  return byte;
}

// The chip holds the data line low until it is ready; it may never be.
static int c2port_wait(struct c2port_handle* dev) {
  const struct c2port_line_ops* ops = dev->line_ops;
  // Gives up after 20 strobes. The strobe that finds the line high still belongs to the wait; the
  // data bits or the stop strobe follow with the next one.
  for (int timeout = 20; timeout > 0; timeout--) {
    c2port_strobe_ck(dev);
    if (ops->get_data(dev)) return 0;
    udelay(1);
  }
  return -EIO;
}

static void c2port_reset(struct c2port_handle* dev) {
  const struct c2port_line_ops* ops = dev->line_ops;
  local_irq_disable();
  ops->set_clock(dev, 0);
  udelay(25);
  ops->set_clock(dev, 1);
  local_irq_enable();
  udelay(1);
}

// Instruction fields, least significant bit first.
#define C2PORT_INS_DATA_READ 0
#define C2PORT_INS_DATA_WRITE 1
#define C2PORT_INS_ADDR_READ 2
#define C2PORT_INS_ADDR_WRITE 3

// Selects the register that later data frames reach. The frame takes 12 strobes: start, 2
// instruction bits, 8 address bits, stop. It has no wait phase and so nothing to report.
static void c2port_write_ar(struct c2port_handle* dev, u8 addr) {
  const struct c2port_line_ops* ops = dev->line_ops;
  c2port_strobe_ck(dev);  // start
  ops->set_data_dir(dev, 0);
  c2port_send_bits(dev, C2PORT_INS_ADDR_WRITE, 2);
  c2port_send_bits(dev, addr, 8);
  ops->set_data_dir(dev, 1);
  c2port_strobe_ck(dev);  // stop
}

// Fetches the status byte that both poll loops test. The host lets go of the data line before the
// first receive strobe, since the chip drives it from then on. There is no wait phase, so the
// result is 0 in every case.
static int c2port_read_ar(struct c2port_handle* dev, u8* addr) {
  const struct c2port_line_ops* ops = dev->line_ops;
  c2port_strobe_ck(dev);
  ops->set_data_dir(dev, 0);
  c2port_send_bits(dev, C2PORT_INS_ADDR_READ, 2);
  ops->set_data_dir(dev, 1);
  *addr = c2port_receive_byte(dev);
  c2port_strobe_ck(dev);
  return 0;
}

// Writes one byte to the register last selected by c2port_write_ar. Releasing the line before
// c2port_wait matters: the chip signals on that same line that it has taken the byte.
static int c2port_write_dr(struct c2port_handle* dev, u8 data) {
  const struct c2port_line_ops* ops = dev->line_ops;
  c2port_strobe_ck(dev);
  ops->set_data_dir(dev, 0);
  c2port_send_bits(dev, C2PORT_INS_DATA_WRITE, 2);
  c2port_send_bits(dev, 0, 2);  // length: one byte
  c2port_send_bits(dev, data, 8);
  ops->set_data_dir(dev, 1);
  int ret = c2port_wait(dev);
  if (ret < 0) return ret;  // no stop: the frame is abandoned
  c2port_strobe_ck(dev);
  return 0;
}

// Reads one byte from the selected register. *data is set only on success, so callers must check
// the result before they use it.
static int c2port_read_dr(struct c2port_handle* dev, u8* data) {
  const struct c2port_line_ops* ops = dev->line_ops;
  c2port_strobe_ck(dev);
  ops->set_data_dir(dev, 0);
  c2port_send_bits(dev, C2PORT_INS_DATA_READ, 2);
  c2port_send_bits(dev, 0, 2);
  ops->set_data_dir(dev, 1);
  int ret = c2port_wait(dev);
  if (ret < 0) return ret;
  *data = c2port_receive_byte(dev);
  c2port_strobe_ck(dev);
  return 0;
}

// Runs after each byte sent to FPDAT, before the next one may go out. A round takes 12 strobes of
// at least 2 microseconds plus 1, so 20 rounds wait at least 500 microseconds before -EIO.
static int c2port_poll_in_busy(struct c2port_handle* dev) {
  for (int timeout = 20; timeout > 0; timeout--) {
    u8 status;
    int ret = c2port_read_ar(dev, &status);
    if (ret < 0) return ret;
    if (!(status & C2PORT_IN_BUSY)) return 0;
    udelay(1);
  }
  return -EIO;
}

// The same round of 25 microseconds or more, up to 10000 times: at least 250 ms before -EIO. The
// limit also has to cover a whole-device erase. This is a busy wait, with the port's mutex held by
// the attribute handler.
static int c2port_poll_out_ready(struct c2port_handle* dev) {
  for (int timeout = 10000; timeout > 0; timeout--) {
    u8 status;
    int ret = c2port_read_ar(dev, &status);
    if (ret < 0) return ret;
    if (status & C2PORT_OUT_READY) return 0;
    udelay(1);
  }
  return -EIO;
}

// A byte for FPDAT: the chip takes it, then is busy until it has.
static int c2port_send_fpdat(struct c2port_handle* dev, u8 byte) {
  int ret = c2port_write_dr(dev, byte);
  if (ret < 0) return ret;
  return c2port_poll_in_busy(dev);
}

// Keeps two failures apart: -EIO when no answer arrives in time, -EBUSY when the chip answers with
// a byte other than C2PORT_COMMAND_OK.
static int c2port_read_answer(struct c2port_handle* dev) {
  int ret = c2port_poll_out_ready(dev);
  if (ret < 0) return ret;
  u8 answer;
  ret = c2port_read_dr(dev, &answer);
  if (ret < 0) return ret;
  return answer == C2PORT_COMMAND_OK ? 0 : -EBUSY;
}

// Leaves FPDAT selected, and the code after an accepted command relies on that: headers, arming
// bytes and flash data move without another c2port_write_ar, and count on the status reads in
// between to leave the selection alone.
static int c2port_command(struct c2port_handle* dev, u8 command) {
  c2port_write_ar(dev, C2PORT_FPDAT);
  int ret = c2port_send_fpdat(dev, command);
  if (ret < 0) return ret;
  return c2port_read_answer(dev);
}

static struct c2port_handle* c2port_of(struct device* dev) {
  return (struct c2port_handle*)dev_get_drvdata(dev);
}

// Bytes of flash the port's board declares; no overflow for any u16 pair.
static unsigned int c2port_flash_size(const struct c2port_line_ops* ops) {
  // The cast comes first because two u16 values would multiply as int. The largest product, 65535
  // * 65535 = 4294836225, fits in 32 unsigned bits but not in an int.
  return (unsigned int)ops->blocks_num * ops->block_size;
}

// ---- attribute files ------------------------------------------------------------

static ssize_t c2port_show_name(struct device* dev, struct device_attribute* attr, char* buf) {
  return sprintf(buf, "%s\n", c2port_of(dev)->name);
}

static ssize_t c2port_show_flash_blocks_num(struct device* dev, struct device_attribute* attr,
                                            char* buf) {
  return sprintf(buf, "%d\n", c2port_of(dev)->line_ops->blocks_num);
}

static ssize_t c2port_show_flash_block_size(struct device* dev, struct device_attribute* attr,
                                            char* buf) {
  return sprintf(buf, "%d\n", c2port_of(dev)->line_ops->block_size);
}

static ssize_t c2port_show_flash_size(struct device* dev, struct device_attribute* attr,
                                      char* buf) {
  return sprintf(buf, "%u\n", c2port_flash_size(c2port_of(dev)->line_ops));
}

static ssize_t access_show(struct device* dev, struct device_attribute* attr, char* buf) {
  return sprintf(buf, "%d\n", c2port_of(dev)->access);
}

static ssize_t access_store(struct device* dev, struct device_attribute* attr, const char* buf,
                            size_t count) {
  struct c2port_handle* c2dev = c2port_of(dev);
  const struct c2port_line_ops* ops = c2dev->line_ops;
  int status;
  if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

  mutex_lock(&c2dev->mutex);
  // access is a one-bit field, so the value is reduced to 0 or 1 first; a plain store of 2 would
  // keep the low bit and read as 0.
  c2dev->access = !!status;
  // Clock high before the lines connect, so the chip sees no strobe.
  if (c2dev->access) ops->set_clock(c2dev, 1);
  ops->set_access(c2dev, c2dev->access);
  if (c2dev->access) ops->set_data_dir(c2dev, 1);
  mutex_unlock(&c2dev->mutex);
  return count;
}

static ssize_t c2port_store_reset(struct device* dev, struct device_attribute* attr,
                                  const char* buf, size_t count) {
  struct c2port_handle* c2dev = c2port_of(dev);
  mutex_lock(&c2dev->mutex);
  if (!c2dev->access) {
    mutex_unlock(&c2dev->mutex);
    return -EBUSY;
  }
  c2port_reset(c2dev);
  // Flash commands need the enabling sequence again after a reset. With the flag down, erase, read
  // and write return -EBUSY until flash_access is written again.
  c2dev->flash_access = 0;
  mutex_unlock(&c2dev->mutex);
  return count;
}

static ssize_t c2port_show_register(struct device* dev, char* buf, u8 reg) {
  struct c2port_handle* c2dev = c2port_of(dev);
  u8 data = 0;
  mutex_lock(&c2dev->mutex);
  if (!c2dev->access) {
    mutex_unlock(&c2dev->mutex);
    return -EBUSY;
  }
  // Selecting the register and reading it must stay under one hold of the mutex, or another
  // handler could select a different register in between.
  c2port_write_ar(c2dev, reg);
  int ret = c2port_read_dr(c2dev, &data);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) {
    dev_err(dev, "cannot read from %s\n", c2dev->name);
    return ret;
  }
  return sprintf(buf, "%d\n", data);
}

static ssize_t c2port_show_dev_id(struct device* dev, struct device_attribute* attr, char* buf) {
  return c2port_show_register(dev, buf, C2PORT_DEVICEID);
}

static ssize_t c2port_show_rev_id(struct device* dev, struct device_attribute* attr, char* buf) {
  return c2port_show_register(dev, buf, C2PORT_REVID);
}

static ssize_t c2port_show_flash_access(struct device* dev, struct device_attribute* attr,
                                        char* buf) {
  return sprintf(buf, "%d\n", c2port_of(dev)->flash_access);
}

// The chip's programming sequence: FPCTL 0x02 then 0x01, then it needs 20 ms.
static int c2port_enable_flash_access(struct c2port_handle* dev) {
  c2port_write_ar(dev, C2PORT_FPCTL);
  int ret = c2port_write_dr(dev, 0x02);
  if (ret < 0) return ret;
  ret = c2port_write_dr(dev, 0x01);
  if (ret < 0) return ret;
  // Five milliseconds more than the chip needs. The wait is part of the sequence, so the caller
  // still holds the mutex and no flash command can come early.
  mdelay(25);
  return 0;
}

static ssize_t c2port_store_flash_access(struct device* dev, struct device_attribute* attr,
                                         const char* buf, size_t count) {
  struct c2port_handle* c2dev = c2port_of(dev);
  int status;
  if (sscanf(buf, "%d", &status) != 1) return -EINVAL;

  mutex_lock(&c2dev->mutex);
  if (!c2dev->access) {
    mutex_unlock(&c2dev->mutex);
    dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
    return -EBUSY;
  }
  c2dev->flash_access = !!status;
  int ret = 0;
  if (c2dev->flash_access) ret = c2port_enable_flash_access(c2dev);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) {
    dev_err(dev, "cannot enable %s flash programming\n", c2dev->name);
    return ret;
  }
  return count;
}

// Runs with the mutex held and both flags checked by the caller. The command is answered before
// the arming bytes go out, and the last poll waits for the erase itself.
static int __c2port_flash_erase(struct c2port_handle* dev) {
  int ret = c2port_command(dev, C2PORT_DEVICE_ERASE);
  if (ret < 0) return ret;
  // Arming sequence: the chip ignores the erase without it.
  static const u8 arm[3] = {0xDE, 0xAD, 0xA5};
  for (int i = 0; i < 3; i++) {
    ret = c2port_send_fpdat(dev, arm[i]);
    if (ret < 0) return ret;
  }
  return c2port_poll_out_ready(dev);
}

// Any write erases the whole device, whatever the text in buf says.
static ssize_t c2port_store_flash_erase(struct device* dev, struct device_attribute* attr,
                                        const char* buf, size_t count) {
  struct c2port_handle* c2dev = c2port_of(dev);
  mutex_lock(&c2dev->mutex);
  if (!c2dev->access || !c2dev->flash_access) {
    mutex_unlock(&c2dev->mutex);
    return -EBUSY;
  }
  int ret = __c2port_flash_erase(c2dev);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) {
    dev_err(c2dev->dev, "cannot erase %s flash\n", c2dev->name);
    return ret;
  }
  return count;
}

// Offset, then length, for a block command already accepted.
static int c2port_send_block_header(struct c2port_handle* dev, unsigned long offset, u8 n) {
  // High byte first: offset 0x1234 goes out as 0x12, then 0x34. Callers keep the offset below
  // C2PORT_ADDR_LIMIT, so the casts drop nothing.
  int ret = c2port_send_fpdat(dev, (u8)(offset >> 8));
  if (ret < 0) return ret;
  ret = c2port_send_fpdat(dev, (u8)offset);
  if (ret < 0) return ret;
  ret = c2port_send_fpdat(dev, n);
  if (ret < 0) return ret;
  return c2port_read_answer(dev);
}

// Bytes a transfer at `offset` may move: the block limit, the flash end and
// the last two-byte address.
static size_t c2port_transfer_length(unsigned long offset, size_t count, unsigned long size) {
  // Callers must pass an offset below both limits, or end - offset would wrap. With offset 0xFFC0,
  // count 200 and size 0x20000, end is 0x10000, the count is cut to 128 and then to the 64 bytes
  // left.
  unsigned long end = size < C2PORT_ADDR_LIMIT ? size : C2PORT_ADDR_LIMIT;
  size_t n = count < C2PORT_BLOCK_MAX ? count : C2PORT_BLOCK_MAX;
  if (n > end - offset) n = end - offset;
  return n;
}

static ssize_t __c2port_read_flash_data(struct c2port_handle* dev, char* buffer, loff_t offset,
                                        size_t count) {
  unsigned long size = c2port_flash_size(dev->line_ops);
  if (offset < 0) return -EINVAL;
  // Reaching the end of flash is a normal end of file, hence 0. An offset inside a larger flash
  // but at or past 64 KiB is an error instead.
  if ((unsigned long)offset >= size) return 0;
  if ((unsigned long)offset >= C2PORT_ADDR_LIMIT) return -EINVAL;
  // One call moves at most 128 bytes; a longer request gets a short count and the reader comes
  // back with a higher offset. Reading 300 bytes from offset 0 takes 128, 128 and 44.
  size_t n = c2port_transfer_length((unsigned long)offset, count, size);
  if (n == 0) return 0;

  int ret = c2port_command(dev, C2PORT_BLOCK_READ);
  if (ret < 0) return ret;
  ret = c2port_send_block_header(dev, (unsigned long)offset, (u8)n);
  if (ret < 0) return ret;
  for (size_t i = 0; i < n; i++) {
    ret = c2port_poll_out_ready(dev);
    if (ret < 0) return ret;
    u8 byte;
    ret = c2port_read_dr(dev, &byte);
    if (ret < 0) return ret;
    buffer[i] = (char)byte;
  }
  return (ssize_t)n;
}

static ssize_t c2port_read_flash_data(struct file* filp, struct attr_dir* dir,
                                      struct bin_attribute* attr, char* buffer, loff_t offset,
                                      size_t count) {
  struct c2port_handle* c2dev = c2port_of(dir_device(dir));
  mutex_lock(&c2dev->mutex);
  if (!c2dev->access || !c2dev->flash_access) {
    mutex_unlock(&c2dev->mutex);
    return -EBUSY;
  }
  ssize_t ret = __c2port_read_flash_data(c2dev, buffer, offset, count);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) dev_err(c2dev->dev, "cannot read %s flash\n", c2dev->name);
  return ret;
}

static ssize_t __c2port_write_flash_data(struct c2port_handle* dev, const char* buffer,
                                         loff_t offset, size_t count) {
  unsigned long size = c2port_flash_size(dev->line_ops);
  if (offset < 0 || (unsigned long)offset >= size) return -EINVAL;
  if ((unsigned long)offset >= C2PORT_ADDR_LIMIT) return -EINVAL;
  size_t n = c2port_transfer_length((unsigned long)offset, count, size);
  // A length byte of 0 means 256 to the chip: send no empty block.
  if (n == 0) return 0;

  int ret = c2port_command(dev, C2PORT_BLOCK_WRITE);
  if (ret < 0) return ret;
  ret = c2port_send_block_header(dev, (unsigned long)offset, (u8)n);
  if (ret < 0) return ret;
  for (size_t i = 0; i < n; i++) {
    // A failure part way does not undo the bytes already sent, so the block may be left partly
    // written.
    ret = c2port_send_fpdat(dev, (u8)buffer[i]);
    if (ret < 0) return ret;
  }
  // Waits for the chip to finish the block, so that the mutex is not released to another command
  // while it is still programming.
  ret = c2port_poll_out_ready(dev);
  if (ret < 0) return ret;
  return (ssize_t)n;
}

static ssize_t c2port_write_flash_data(struct file* filp, struct attr_dir* dir,
                                       struct bin_attribute* attr, char* buffer, loff_t offset,
                                       size_t count) {
  struct c2port_handle* c2dev = c2port_of(dir_device(dir));
  mutex_lock(&c2dev->mutex);
  if (!c2dev->access || !c2dev->flash_access) {
    mutex_unlock(&c2dev->mutex);
    return -EBUSY;
  }
  ssize_t ret = __c2port_write_flash_data(c2dev, buffer, offset, count);
  mutex_unlock(&c2dev->mutex);
  if (ret < 0) dev_err(c2dev->dev, "cannot write %s flash\n", c2dev->name);
  return ret;
}

static ATTR_FILE(name, 0444, c2port_show_name, nullptr);
static ATTR_FILE(flash_blocks_num, 0444, c2port_show_flash_blocks_num, nullptr);
static ATTR_FILE(flash_block_size, 0444, c2port_show_flash_block_size, nullptr);
static ATTR_FILE(flash_size, 0444, c2port_show_flash_size, nullptr);
// Takes only the name: the macro pairs the file with access_show and access_store, so these two
// must keep their names.
static ATTR_FILE_READ_WRITE(access);
static ATTR_FILE(reset, 0200, nullptr, c2port_store_reset);
static ATTR_FILE(dev_id, 0444, c2port_show_dev_id, nullptr);
static ATTR_FILE(rev_id, 0444, c2port_show_rev_id, nullptr);
static ATTR_FILE(flash_access, 0644, c2port_show_flash_access, c2port_store_flash_access);
static ATTR_FILE(flash_erase, 0200, nullptr, c2port_store_flash_erase);

// One size for every port's file: the last registration sets it.
static BIN_ATTR_FILE(flash_data, 0644, c2port_read_flash_data, c2port_write_flash_data, 0);

static struct attribute* c2port_attrs[] = {
    &dev_attr_name.attr,
    &dev_attr_flash_blocks_num.attr,
    &dev_attr_flash_block_size.attr,
    &dev_attr_flash_size.attr,
    &dev_attr_access.attr,
    &dev_attr_reset.attr,
    &dev_attr_dev_id.attr,
    &dev_attr_rev_id.attr,
    &dev_attr_flash_access.attr,
    &dev_attr_flash_erase.attr,
    nullptr,
};

static struct bin_attribute* c2port_bin_attrs[] = {
    &bin_attr_flash_data,
    nullptr,
};

static const struct attribute_group c2port_group = {
    .attrs = c2port_attrs,
    .bin_attrs = c2port_bin_attrs,
};

// Hung on the class by c2port_init, so device_create makes the files together with the device and
// its removal takes them away.
static const struct attribute_group* c2port_groups[] = {
    &c2port_group,
    nullptr,
};

// ---- registration -------------------------------------------------------------------

struct c2port_handle* c2port_device_register(const char* name, const struct c2port_line_ops* ops) {
  // The callbacks are called without a check later on, so a missing one is refused here. Errors
  // come back as error pointers, not null: callers must test with IS_ERR.
  if (!name || !ops || !ops->set_access || !ops->set_data_dir || !ops->get_data || !ops->set_data ||
      !ops->set_clock)
    return (struct c2port_handle*)ERR_PTR(-EINVAL);

  struct c2port_handle* c2dev = (struct c2port_handle*)kzalloc(sizeof(*c2dev), ALLOC_NORMAL);
  if (!c2dev) return (struct c2port_handle*)ERR_PTR(-ENOMEM);

  idr_preload(ALLOC_NORMAL);
  spin_lock_irq(&c2port_idr_lock);
  // ALLOC_NOWAIT because a spinlock is held. The range 0, 0 means from 0 with no upper limit, and
  // the lowest free number is taken: with ports 0 and 2 present, the next is c2port1.
  int ret = idr_alloc(&c2port_idr, c2dev, 0, 0, ALLOC_NOWAIT);
  spin_unlock_irq(&c2port_idr_lock);
  if (ret < 0) goto error_idr_alloc;
  c2dev->id = ret;

  bin_attr_flash_data.size = c2port_flash_size(ops);

  // Everything an attribute handler reads is ready before the device appears.
  strscpy(c2dev->name, name, sizeof(c2dev->name));
  // Only the pointer is kept, so the table must outlive the port.
  c2dev->line_ops = ops;
  mutex_init(&c2dev->mutex);
  c2dev->access = 0;
  c2dev->flash_access = 0;
  // The lines start disconnected. dev is still null from kzalloc at this point, so a set_access
  // callback must not rely on it.
  ops->set_access(c2dev, 0);

  c2dev->dev = device_create(c2port_class, nullptr, 0, c2dev, "c2port%d", c2dev->id);
  if (IS_ERR(c2dev->dev)) {
    ret = (int)PTR_ERR(c2dev->dev);
    goto error_device_create;
  }

  dev_info(c2dev->dev, "C2 port %s added\n", name);
  dev_info(c2dev->dev, "%s flash has %d blocks x %d bytes (%u bytes total)\n", name,
           ops->blocks_num, ops->block_size, c2port_flash_size(ops));
  return c2dev;

// Undoes the steps in reverse and falls through to the free. A failed idr_alloc enters at the
// second label, as it has no ID to give back.
error_device_create:
  spin_lock_irq(&c2port_idr_lock);
  idr_remove(&c2port_idr, c2dev->id);
  spin_unlock_irq(&c2port_idr_lock);
error_idr_alloc:
  kfree(c2dev);
  return (struct c2port_handle*)ERR_PTR(ret);
}

void c2port_device_unregister(struct c2port_handle* c2dev) {
  // Null is ignored, but an error pointer from a failed registration is not filtered and must not
  // be passed in.
  if (!c2dev) return;
  dev_info(c2dev->dev, "C2 port %s removed\n", c2dev->name);
  // This port's own device: ports share device number 0. The device goes
  // before its ID, so a new port cannot take the ID while the name is in use.
  device_unregister(c2dev->dev);
  spin_lock_irq(&c2port_idr_lock);
  idr_remove(&c2port_idr, c2dev->id);
  spin_unlock_irq(&c2port_idr_lock);
  // Last, because attribute handlers use the handle until device_unregister has removed the files.
  kfree(c2dev);
}

// ---- module -----------------------------------------------------------------------

int __init c2port_init(void) {
  printk(LEVEL_INFO "Silicon Labs C2 port support v. " DRIVER_VERSION "\n");
  c2port_class = class_create("c2port");
  if (IS_ERR(c2port_class)) {
    printk(LEVEL_ERR "c2port: failed to allocate class\n");
    return (int)PTR_ERR(c2port_class);
  }
  // Must be in place before the first port registers: a device created without it would have no
  // attribute files.
  c2port_class->dev_groups = c2port_groups;
  return 0;
}

// Ports must be unregistered first, as their devices belong to this class.
void __exit c2port_exit(void) { class_destroy(c2port_class); }

}  // extern "C"

EXPORT_FUNC(struct c2port_handle*, c2port_device_register,
            (const char* name, const struct c2port_line_ops* ops));
EXPORT_FUNC(void, c2port_device_unregister, (struct c2port_handle * c2dev));

LICENSE_RECORD("GPL");
DESCRIPTION_RECORD("Silicon Labs C2 port support v. " DRIVER_VERSION);
AUTHOR_RECORD("The C2 port class developers");

module_init(c2port_init);
module_exit(c2port_exit);
MODULE_RECORD("core");
