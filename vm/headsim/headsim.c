// SPDX-License-Identifier: GPL-2.0
/*
 * headsim: a simulated pan/tilt head for the motor driver's VM scenarios.
 * Test-only, never shipped, built for the virtual device's kernel alone.
 *
 * It registers one non-sleeping GPIO chip with the lines of two heads, x
 * and y: coils A, B, C, D and the photo-interrupter (PI) of each, at
 * offsets 0-4 (x) and 5-9 (y) from the chip's base (module parameter
 * "base", default 400, read back from debugfs headsim/base).
 *
 * Each head is a stepper shaft behind a gear with play, between two end
 * stops, with a PI that senses the head:
 *  - a coil pattern on a row next to the rotor's row of the half-step
 *    table turns the shaft one step (forward for the next row, back for
 *    the previous one, times "dir"); a pattern two or more rows away, or
 *    one outside the table, is a stepping fault and turns nothing.  All
 *    coils off or all on pulls nowhere: the rotor keeps its row;
 *  - the head follows the shaft only once the play (0..play) is taken up
 *    in the direction of travel ("offset" is shaft minus head, "play"
 *    when pushing towards larger positions, 0 when pushing back);
 *  - a step that would push the head past "min" or "max" moves nothing
 *    and counts as lost;
 *  - the rotor follows a step only as fast as a real one can (defaults:
 *    the 28BYJ-48 at 5 V, half-stepping; README): from rest, or turning
 *    round, no faster than "pull_in" Hz; moving, to a rate between
 *    sqrt(v^2 - 2 accel) and sqrt(v^2 + 2 accel) (at least pull_in, at
 *    most "slew"), v its present rate; released (all coils off) only
 *    from pull_in or below.  A step it cannot follow is "missed": the
 *    shaft stays, the rotor is at rest afterwards; the rate of a step
 *    is that of the interval before it, judged within 2 %, so timing
 *    checks run in instruction-count mode, where periods are exact;
 *  - the PI reads "pi_start" while the head is below "pi_edge" (the
 *    start side) and the other level from "pi_edge" up: an edge lies
 *    between two positions, and a head at pi_edge has crossed it;
 *  - with "opp" set a coil is energised by a low line.
 * A pattern is judged once the driver has written all four coils, on the
 * write of coil D (alone or with others), so the passing mixes of a
 * line-by-line update are never taken for the rotor's position.
 *
 * Every shaft step is time-stamped into a ring ("times": one line per
 * step, "ns direction kind span tick", kind h head moved, p inside the
 * play, l lost at a stop, span the nanoseconds from the write of coil A to
 * that of coil D, tick those from the last PI read to it: the driver reads
 * the PI first in its tick, so for a motor with a PI this is the tick's
 * cost up to its coils), oldest first.
 *
 * debugfs headsim/x/ and headsim/y/:
 *   position, offset, play, min, max, pi_edge, pi_start, dir, opp   rw
 *   pull_in, slew, accel   rw: the rotor's limits, Hz, Hz, steps/s^2
 *   slip        w: move the head (and shaft) by N steps behind the
 *               driver's back, as a head that lost N steps
 *   phase       rw: the rotor's row, 0 at load as the driver assumes
 *   steps, faults, lost, missed, idles   r: shaft steps, faults, steps
 *               lost at an end stop, steps the rotor did not follow,
 *               releases of the coils (energised to all off or all on)
 *   coils       r: levels of lines A B C D, e.g. "0000"
 *   drive       w: set the coils as a driver does, for the simulation's
 *               own tests (the device's kernel has no GPIO character
 *               device): "ABCD" levels, e.g. "1100", together as one
 *               multiple-line set; "C 1" one line
 *   pi          r: the PI line as the driver reads it
 *   reset       w: zero the counters and empty the ring
 *   times       r: the step-time ring
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/gpio/driver.h>
#include <linux/spinlock.h>
#include <linux/debugfs.h>
#include <linux/seq_file.h>
#include <linux/vmalloc.h>
#include <linux/timekeeping.h>
#include <linux/math64.h>
#include <linux/uaccess.h>
#include "qiro_compat.h"

#define HS_HEADS	2
#define HS_LINES	5	/* A, B, C, D, PI */
#define HS_PI		4
#define HS_RING		8192	/* longer than any scenario's movement */
/* A 28BYJ-48 at 5 V, half-stepping (README): pull-in, slew, acceleration */
#define HS_PULL_IN	600
#define HS_SLEW		1000
#define HS_ACCEL	25000

static int base = 400;
module_param(base, int, 0444);
MODULE_PARM_DESC(base, "number of the chip's first line, -1 for any");

/* Coil patterns of the half-step table, A in bit 3 ... D in bit 0. */
static const u8 hs_rows[8] = { 0x8, 0xc, 0x4, 0x6, 0x2, 0x3, 0x1, 0x9 };

struct hs_step {
	u64 ns;
	u32 span_ns;	/* from the write of coil A to that of coil D */
	u32 tick_ns;	/* from the last PI read to the write of coil D */
	s8 dir;
	char kind;
};

struct hs_head {
	/* configuration, set from debugfs */
	int dir, opp, play, min, max, pi_edge, pi_start;
	int pull_in, slew, accel;
	/* state */
	int position;		/* head */
	int offset;		/* shaft - head, 0..play */
	int phase;		/* the rotor's row */
	u8 level[HS_LINES];
	bool energised;		/* the last pattern pulled somewhere */
	u64 a_ns;		/* when coil A was last written */
	u64 pi_ns;		/* when the PI was last read */
	/* the rotor: at rest when last_ns is 0 */
	u64 last_ns;		/* its last step */
	int speed;		/* Hz */
	int last_dir;		/* 0 at rest */
	/* counters */
	int steps, faults, lost, missed, idles;
	unsigned int ring_count;	/* steps recorded since the reset */
	struct hs_step ring[HS_RING];
};

static struct hs_head heads[HS_HEADS];
static DEFINE_SPINLOCK(hs_lock);
static struct gpio_chip hs_chip;
static struct dentry *hs_dir;

static void hs_head_defaults(struct hs_head *h)
{
	memset(h, 0, sizeof(*h));
	h->dir = 1;
	h->min = -100000;
	h->max = 100000;
	h->pull_in = HS_PULL_IN;
	h->slew = HS_SLEW;
	h->accel = HS_ACCEL;
}

static void hs_rest(struct hs_head *h)
{
	h->last_ns = 0;
	h->speed = 0;
	h->last_dir = 0;
}

/* Within the 2 % by which a rotor's own rate ripples. */
static bool hs_at_most(int f, int limit)
{
	return (s64)f * 50 <= (s64)limit * 51;
}

/* Can the rotor follow a step of dir now?  Its rate is the last interval's. */
static bool hs_follows(struct hs_head *h, int dir, u64 now)
{
	u64 dt = now - h->last_ns;
	int v = h->speed, f, hi, lo;
	u64 v2;
	bool ok;

	if (!h->last_ns) {
		/* from rest: the step itself has no rate yet */
		h->last_ns = now;
		h->speed = 0;
		h->last_dir = dir;
		return true;
	}
	f = div64_u64(NSEC_PER_SEC, max_t(u64, dt, 1));
	v2 = (u64)v * v;
	if (dir != h->last_dir) {
		/* turning round (or starting): a stop, then a start */
		ok = hs_at_most(v, h->pull_in) && hs_at_most(f, h->pull_in);
	} else {
		hi = max_t(int, h->pull_in, int_sqrt(v2 + 2 * h->accel));
		hi = min(hi, h->slew);
		lo = v <= h->pull_in || v2 <= 2 * (u64)h->accel ? 0 :
		     int_sqrt(v2 - 2 * h->accel);
		ok = hs_at_most(f, hi) && hs_at_most(lo, f);
	}
	if (!ok) {
		/* slipped: the rotor comes to rest, then starts anew */
		h->last_ns = now;
		h->speed = 0;
		h->last_dir = 0;
		return false;
	}
	h->last_ns = now;
	h->speed = f;
	h->last_dir = dir;
	return true;
}

static void hs_record(struct hs_head *h, int dir, char kind, u64 now)
{
	struct hs_step *s = &h->ring[h->ring_count % HS_RING];

	s->ns = now;
	s->span_ns = min_t(u64, s->ns - h->a_ns, U32_MAX);
	s->tick_ns = min_t(u64, s->ns - h->pi_ns, U32_MAX);
	s->dir = dir;
	s->kind = kind;
	h->ring_count++;
	h->steps++;
}

/* One shaft step of dir (+1 or -1) in head positions. */
static void hs_turn(struct hs_head *h, int dir)
{
	u64 now = ktime_get_ns();

	if (!hs_follows(h, dir, now)) {
		h->missed++;
		hs_record(h, dir, 'm', now);
	} else if (dir > 0 && h->offset < h->play) {
		h->offset++;
		hs_record(h, dir, 'p', now);
	} else if (dir < 0 && h->offset > 0) {
		h->offset--;
		hs_record(h, dir, 'p', now);
	} else if ((dir > 0 && h->position >= h->max) ||
		   (dir < 0 && h->position <= h->min)) {
		h->lost++;
		hs_rest(h);
		hs_record(h, dir, 'l', now);
	} else {
		h->position += dir;
		hs_record(h, dir, 'h', now);
	}
}

/* The coil pattern is complete: where does the rotor go? */
static void hs_judge(struct hs_head *h)
{
	unsigned int pattern = 0, i;
	int row = -1, d;

	for (i = 0; i < 4; i++)
		pattern = pattern << 1 | ((h->level[i] ^ !!h->opp) & 1);
	if (pattern == 0 || pattern == 0xf) {
		if (h->energised)
			h->idles++;
		h->energised = false;
		/* released while running faster than it can stop: it runs on */
		if (h->last_ns && !hs_at_most(h->speed, h->pull_in)) {
			h->missed++;
			hs_record(h, h->last_dir, 'm', ktime_get_ns());
		}
		hs_rest(h);
		return;
	}
	h->energised = true;
	for (i = 0; i < ARRAY_SIZE(hs_rows); i++)
		if (hs_rows[i] == pattern)
			row = i;
	if (row < 0) {
		h->faults++;
		return;
	}
	d = (row - h->phase + 8) % 8;
	h->phase = row;
	if (d == 1)
		hs_turn(h, h->dir);
	else if (d == 7)
		hs_turn(h, -h->dir);
	else if (d != 0)
		h->faults++;
}

static int hs_pi_level(const struct hs_head *h)
{
	return h->position < h->pi_edge ? !!h->pi_start : !h->pi_start;
}

static struct hs_head *hs_line(unsigned int offset, unsigned int *line)
{
	*line = offset % HS_LINES;
	return &heads[offset / HS_LINES];
}

/* Caller holds hs_lock. */
static void hs_set_locked(unsigned int offset, int value)
{
	unsigned int line;
	struct hs_head *h = hs_line(offset, &line);

	if (line == HS_PI)
		return;
	h->level[line] = !!value;
	if (line == 0)
		h->a_ns = ktime_get_ns();
	if (line == 3)
		hs_judge(h);
}

static int hs_get(struct gpio_chip *gc, unsigned int offset)
{
	unsigned long flags;
	unsigned int line;
	struct hs_head *h = hs_line(offset, &line);
	int v;

	spin_lock_irqsave(&hs_lock, flags);
	if (line == HS_PI) {
		h->pi_ns = ktime_get_ns();
		v = hs_pi_level(h);
	} else {
		v = h->level[line];
	}
	spin_unlock_irqrestore(&hs_lock, flags);
	return v;
}

static void hs_set(struct gpio_chip *gc, unsigned int offset, int value)
{
	unsigned long flags;

	spin_lock_irqsave(&hs_lock, flags);
	hs_set_locked(offset, value);
	spin_unlock_irqrestore(&hs_lock, flags);
}

/* Several lines at once: judged once all are set, if coil D is among them. */
static void hs_set_multiple(struct gpio_chip *gc, unsigned long *mask,
			    unsigned long *bits)
{
	unsigned long flags;
	unsigned int i, line;
	bool touched[HS_HEADS] = { false, false };

	spin_lock_irqsave(&hs_lock, flags);
	for (i = 0; i < HS_HEADS * HS_LINES; i++) {
		struct hs_head *h = hs_line(i, &line);

		if (!test_bit(i, mask) || line == HS_PI)
			continue;
		h->level[line] = test_bit(i, bits) ? 1 : 0;
		if (line == 3)
			touched[i / HS_LINES] = true;
	}
	for (i = 0; i < HS_HEADS; i++)
		if (touched[i])
			hs_judge(&heads[i]);
	spin_unlock_irqrestore(&hs_lock, flags);
}

static int hs_get_direction(struct gpio_chip *gc, unsigned int offset)
{
	return offset % HS_LINES == HS_PI ? GPIO_LINE_DIRECTION_IN :
					    GPIO_LINE_DIRECTION_OUT;
}

static int hs_direction_input(struct gpio_chip *gc, unsigned int offset)
{
	return offset % HS_LINES == HS_PI ? 0 : -EINVAL;
}

static int hs_direction_output(struct gpio_chip *gc, unsigned int offset,
			       int value)
{
	if (offset % HS_LINES == HS_PI)
		return -EINVAL;
	hs_set(gc, offset, value);
	return 0;
}

static const char *const hs_names[HS_HEADS * HS_LINES] = {
	"sim_x_A", "sim_x_B", "sim_x_C", "sim_x_D", "sim_x_PI",
	"sim_y_A", "sim_y_B", "sim_y_C", "sim_y_D", "sim_y_PI",
};

/* ---- debugfs ----------------------------------------------------------- */

enum hs_field {
	HS_POSITION, HS_OFFSET, HS_PLAY, HS_MIN, HS_MAX, HS_PI_EDGE,
	HS_PI_START, HS_DIR, HS_OPP, HS_SLIP, HS_STEPS, HS_FAULTS, HS_LOST,
	HS_IDLES,
	HS_PHASE, HS_RESET, HS_PULL_IN_F, HS_SLEW_F, HS_ACCEL_F, HS_MISSED,
	HS_FIELDS
};

static const struct {
	const char *name;
	umode_t mode;
} hs_fields[HS_FIELDS] = {
	[HS_POSITION] = { "position", 0600 },
	[HS_OFFSET] = { "offset", 0600 },
	[HS_PLAY] = { "play", 0600 },
	[HS_MIN] = { "min", 0600 },
	[HS_MAX] = { "max", 0600 },
	[HS_PI_EDGE] = { "pi_edge", 0600 },
	[HS_PI_START] = { "pi_start", 0600 },
	[HS_DIR] = { "dir", 0600 },
	[HS_OPP] = { "opp", 0600 },
	[HS_SLIP] = { "slip", 0200 },
	[HS_STEPS] = { "steps", 0400 },
	[HS_FAULTS] = { "faults", 0400 },
	[HS_LOST] = { "lost", 0400 },
	[HS_IDLES] = { "idles", 0400 },
	[HS_PHASE] = { "phase", 0600 },
	[HS_RESET] = { "reset", 0200 },
	[HS_PULL_IN_F] = { "pull_in", 0600 },
	[HS_SLEW_F] = { "slew", 0600 },
	[HS_ACCEL_F] = { "accel", 0600 },
	[HS_MISSED] = { "missed", 0400 },
};

struct hs_attr {
	struct hs_head *h;
	enum hs_field field;
};

static struct hs_attr hs_attrs[HS_HEADS][HS_FIELDS];

static int *hs_field_ptr(struct hs_head *h, enum hs_field f)
{
	switch (f) {
	case HS_POSITION: return &h->position;
	case HS_OFFSET: return &h->offset;
	case HS_PLAY: return &h->play;
	case HS_MIN: return &h->min;
	case HS_MAX: return &h->max;
	case HS_PI_EDGE: return &h->pi_edge;
	case HS_PI_START: return &h->pi_start;
	case HS_DIR: return &h->dir;
	case HS_OPP: return &h->opp;
	case HS_STEPS: return &h->steps;
	case HS_FAULTS: return &h->faults;
	case HS_LOST: return &h->lost;
	case HS_IDLES: return &h->idles;
	case HS_PHASE: return &h->phase;
	case HS_PULL_IN_F: return &h->pull_in;
	case HS_SLEW_F: return &h->slew;
	case HS_ACCEL_F: return &h->accel;
	case HS_MISSED: return &h->missed;
	default: return NULL;
	}
}

static int hs_attr_get(void *data, u64 *val)
{
	struct hs_attr *a = data;
	unsigned long flags;
	int *p = hs_field_ptr(a->h, a->field);

	if (!p)
		return -EPERM;
	spin_lock_irqsave(&hs_lock, flags);
	*val = (u64)(s64)*p;
	spin_unlock_irqrestore(&hs_lock, flags);
	return 0;
}

static int hs_attr_set(void *data, u64 val)
{
	struct hs_attr *a = data;
	struct hs_head *h = a->h;
	s64 v = (s64)val;
	unsigned long flags;
	int ret = 0;

	if (v < -1000000 || v > 1000000)
		return -ERANGE;
	spin_lock_irqsave(&hs_lock, flags);
	switch (a->field) {
	case HS_POSITION:
	case HS_MIN:
	case HS_MAX:
	case HS_PI_EDGE:
		*hs_field_ptr(h, a->field) = v;
		break;
	case HS_OFFSET:
		if (v < 0 || v > h->play)
			ret = -ERANGE;
		else
			h->offset = v;
		break;
	case HS_PLAY:
		/* a new gear: its play is taken up pushing back */
		if (v < 0) {
			ret = -ERANGE;
		} else {
			h->play = v;
			h->offset = 0;
		}
		break;
	case HS_PI_START:
	case HS_OPP:
		*hs_field_ptr(h, a->field) = !!v;
		break;
	case HS_PULL_IN_F:
	case HS_SLEW_F:
	case HS_ACCEL_F:
		if (v < 1)
			ret = -ERANGE;
		else
			*hs_field_ptr(h, a->field) = v;
		break;
	case HS_PHASE:
		if (v < 0 || v > 7)
			ret = -ERANGE;
		else
			h->phase = v;
		break;
	case HS_DIR:
		if (v != 1 && v != -1)
			ret = -EINVAL;
		else
			h->dir = v;
		break;
	case HS_SLIP:
		h->position = clamp_t(s64, h->position + v, h->min, h->max);
		break;
	case HS_RESET:
		h->steps = 0;
		h->faults = 0;
		h->lost = 0;
		h->missed = 0;
		h->idles = 0;
		h->ring_count = 0;
		hs_rest(h);
		break;
	default:
		ret = -EPERM;
	}
	spin_unlock_irqrestore(&hs_lock, flags);
	return ret;
}

DEFINE_DEBUGFS_ATTRIBUTE_SIGNED(hs_attr_fops, hs_attr_get, hs_attr_set,
				"%lld\n");

static int hs_coils_show(struct seq_file *m, void *unused)
{
	struct hs_head *h = m->private;
	unsigned long flags;
	u8 l[4];

	spin_lock_irqsave(&hs_lock, flags);
	memcpy(l, h->level, sizeof(l));
	spin_unlock_irqrestore(&hs_lock, flags);
	seq_printf(m, "%u%u%u%u\n", l[0], l[1], l[2], l[3]);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(hs_coils);

static int hs_pi_show(struct seq_file *m, void *unused)
{
	struct hs_head *h = m->private;

	seq_printf(m, "%d\n", hs_get(&hs_chip, (h - heads) * HS_LINES + HS_PI));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(hs_pi);

static ssize_t hs_drive_write(struct file *file, const char __user *ubuf,
			      size_t len, loff_t *ppos)
{
	struct hs_head *h = file->private_data;
	unsigned int first = (h - heads) * HS_LINES, i;
	unsigned long mask = 0, bits = 0;
	size_t n = len;
	char buf[8];

	if (n == 0 || n >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, n))
		return -EFAULT;
	buf[n] = 0;
	if (buf[n - 1] == '\n')
		buf[--n] = 0;
	if (n == 4 && strspn(buf, "01") == 4) {
		for (i = 0; i < 4; i++) {
			__set_bit(first + i, &mask);
			if (buf[i] == '1')
				__set_bit(first + i, &bits);
		}
		hs_set_multiple(&hs_chip, &mask, &bits);
	} else if (n == 3 && buf[0] >= 'A' && buf[0] <= 'D' &&
		   buf[1] == ' ' && (buf[2] == '0' || buf[2] == '1')) {
		hs_set(&hs_chip, first + buf[0] - 'A', buf[2] == '1');
	} else {
		return -EINVAL;
	}
	return len;
}

static const struct file_operations hs_drive_fops = {
	.owner = THIS_MODULE,
	.open = simple_open,
	.write = hs_drive_write,
	.llseek = no_llseek,
};

/* The ring is copied under the lock and printed from the copy, so a long
 * read never holds up the driver's timer interrupt.
 */
struct hs_times {
	unsigned int n;
	struct hs_step s[HS_RING];
};

static int hs_times_show(struct seq_file *m, void *unused)
{
	struct hs_times *t = m->private;
	unsigned int i;

	for (i = 0; i < t->n; i++)
		seq_printf(m, "%llu %d %c %u %u\n", t->s[i].ns, t->s[i].dir,
			   t->s[i].kind, t->s[i].span_ns, t->s[i].tick_ns);
	return 0;
}

static int hs_times_open(struct inode *inode, struct file *file)
{
	struct hs_head *h = inode->i_private;
	struct hs_times *t = vmalloc(sizeof(*t));
	unsigned long flags;
	unsigned int first, i;
	int ret;

	if (!t)
		return -ENOMEM;
	spin_lock_irqsave(&hs_lock, flags);
	t->n = min_t(unsigned int, h->ring_count, HS_RING);
	first = h->ring_count - t->n;
	for (i = 0; i < t->n; i++)
		t->s[i] = h->ring[(first + i) % HS_RING];
	spin_unlock_irqrestore(&hs_lock, flags);
	ret = single_open_size(file, hs_times_show, t, t->n * 40 + 1);
	if (ret)
		vfree(t);
	return ret;
}

static int hs_times_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = file->private_data;

	vfree(m->private);
	return single_release(inode, file);
}

static const struct file_operations hs_times_fops = {
	.owner = THIS_MODULE,
	.open = hs_times_open,
	.read = seq_read,
	.llseek = seq_lseek,
	.release = hs_times_release,
};

static int hs_base_show(struct seq_file *m, void *unused)
{
	seq_printf(m, "%d\n", hs_chip.base);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(hs_base);

static void hs_debugfs_init(void)
{
	static const char *const dirs[HS_HEADS] = { "x", "y" };
	unsigned int i, f;

	hs_dir = debugfs_create_dir("headsim", NULL);
	debugfs_create_file("base", 0400, hs_dir, NULL, &hs_base_fops);
	for (i = 0; i < HS_HEADS; i++) {
		struct dentry *d = debugfs_create_dir(dirs[i], hs_dir);

		for (f = 0; f < HS_FIELDS; f++) {
			hs_attrs[i][f].h = &heads[i];
			hs_attrs[i][f].field = f;
			debugfs_create_file_unsafe(hs_fields[f].name,
						   hs_fields[f].mode, d,
						   &hs_attrs[i][f],
						   &hs_attr_fops);
		}
		debugfs_create_file("coils", 0400, d, &heads[i],
				    &hs_coils_fops);
		debugfs_create_file("drive", 0200, d, &heads[i],
				    &hs_drive_fops);
		debugfs_create_file("pi", 0400, d, &heads[i], &hs_pi_fops);
		debugfs_create_file("times", 0400, d, &heads[i],
				    &hs_times_fops);
	}
}

static int __init hs_init(void)
{
	int ret;
	unsigned int i;

	for (i = 0; i < HS_HEADS; i++)
		hs_head_defaults(&heads[i]);
	hs_chip.label = "headsim";
	hs_chip.owner = THIS_MODULE;
	hs_chip.base = base;
	hs_chip.ngpio = HS_HEADS * HS_LINES;
	hs_chip.names = hs_names;
	/* the driver steps from its timer interrupt */
	hs_chip.can_sleep = false;
	hs_chip.get = hs_get;
	hs_chip.set = hs_set;
	hs_chip.set_multiple = hs_set_multiple;
	hs_chip.get_direction = hs_get_direction;
	hs_chip.direction_input = hs_direction_input;
	hs_chip.direction_output = hs_direction_output;
	ret = qiro_gpiochip_add(&hs_chip);
	if (ret) {
		pr_err("headsim: cannot add the chip at base %d: %d\n", base,
		       ret);
		return ret;
	}
	hs_debugfs_init();
	pr_info("headsim: lines %d-%d\n", hs_chip.base,
		hs_chip.base + hs_chip.ngpio - 1);
	return 0;
}

static void __exit hs_exit(void)
{
	debugfs_remove_recursive(hs_dir);
	gpiochip_remove(&hs_chip);
}

module_init(hs_init);
module_exit(hs_exit);
MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("simulated pan/tilt head for the motor driver's tests");
