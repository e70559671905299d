/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The motor devices' ioctl interface: command numbers and the four
 * 16-byte records.  One header for the module, for C and C++ programs:
 * only the fixed-width types of <linux/types.h> and the ioctl number
 * macros, which the kernel and user space both have.
 *
 * The records are the device's native layout, little-endian; every
 * offset is checked at compile time, so a compiler that pads or orders
 * differently stops the build instead of shifting a field.
 */
#ifndef MOTOR_IOCTL_H
#define MOTOR_IOCTL_H

#include <linux/types.h>
#include <linux/ioctl.h>
#ifdef __KERNEL__
#include <linux/stddef.h>
#else
#include <stddef.h>
#endif

#define MOTOR_DEVICE_MAJOR	151
#define MOTOR_IOC_TYPE		0xde

/* Geometry of the motor (read). */
struct motor_info {
	__u16 angle_range;	/* end_angle - start_angle, degrees */
	__u16 max_speed;	/* tenths of a degree per second */
	__s16 max_steps;
	__s16 phy_min_steps;
	__s16 phy_max_steps;
	__s16 step0_angle;	/* degrees */
	__s8 forward_direction;
	__u8 reserved[3];
};

/* Where the motor stands and what it does (read). */
struct motor_status {
	__s16 steps;
	__s16 speed;
	__u8 is_rotating;
	__u8 is_calibrating;
	__s8 direction;		/* +1 or -1 */
	__u8 reserved0;
	__s16 drop_steps;
	__u8 pi_changed;
	__u8 reserved1[5];
};

/* User limits in steps (write); equal values restore the full range. */
struct motor_limits {
	__s16 limit_min;
	__s16 limit_max;
	__u8 reserved[12];
};

/* A movement, stop or calibration (write). */
struct motor_action {
	__s32 type;		/* ACTION_* */
	__s32 flags;		/* ACTION_FLAG_* */
	__u16 speed;		/* tenths of a degree per second */
	__s16 value;		/* position, step count or direction */
	__u8 reserved[4];
};

/* motor_action.type */
#define ACTION_GO_END		0	/* low byte of value: signed direction */
#define ACTION_MOVE_ABS		1	/* value: target step position */
#define ACTION_MOVE_REL		2	/* value: signed step count */
#define ACTION_STOP		3
#define ACTION_CALI_OPPOSITE	4	/* low byte of value: direction, not 0 */
#define ACTION_CALI_END		5	/* low byte of value: direction, not 0 */

/* motor_action.flags */
#define ACTION_FLAG_WAIT	0x1	/* return when the motor has finished */
#define ACTION_FLAG_PHY		0x2	/* physical range instead of the user's */
#define ACTION_FLAG_NO_CLAMP	0x4	/* a relative move may leave the range */

#define MOTOR_IOC_GET_INFO	_IOR(MOTOR_IOC_TYPE, 0, struct motor_info)
#define MOTOR_IOC_GET_STATUS	_IOR(MOTOR_IOC_TYPE, 1, struct motor_status)
#define MOTOR_IOC_SET_LIMITS	_IOW(MOTOR_IOC_TYPE, 2, struct motor_limits)
#define MOTOR_IOC_ACTION	_IOW(MOTOR_IOC_TYPE, 3, struct motor_action)
#define MOTOR_IOC_DUMP		_IO(MOTOR_IOC_TYPE, 4)

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the motor records are little-endian"
#endif

#ifdef __cplusplus
#define MOTOR_ASSERT(cond, what) static_assert(cond, what)
#else
#define MOTOR_ASSERT(cond, what) _Static_assert(cond, what)
#endif
#define MOTOR_AT(type, field, off) \
	MOTOR_ASSERT(offsetof(struct type, field) == (off), \
		     #type "." #field " at offset " #off)

MOTOR_ASSERT(sizeof(struct motor_info) == 16, "motor_info is 16 bytes");
MOTOR_AT(motor_info, angle_range, 0);
MOTOR_AT(motor_info, max_speed, 2);
MOTOR_AT(motor_info, max_steps, 4);
MOTOR_AT(motor_info, phy_min_steps, 6);
MOTOR_AT(motor_info, phy_max_steps, 8);
MOTOR_AT(motor_info, step0_angle, 10);
MOTOR_AT(motor_info, forward_direction, 12);
MOTOR_AT(motor_info, reserved, 13);

MOTOR_ASSERT(sizeof(struct motor_status) == 16, "motor_status is 16 bytes");
MOTOR_AT(motor_status, steps, 0);
MOTOR_AT(motor_status, speed, 2);
MOTOR_AT(motor_status, is_rotating, 4);
MOTOR_AT(motor_status, is_calibrating, 5);
MOTOR_AT(motor_status, direction, 6);
MOTOR_AT(motor_status, reserved0, 7);
MOTOR_AT(motor_status, drop_steps, 8);
MOTOR_AT(motor_status, pi_changed, 10);
MOTOR_AT(motor_status, reserved1, 11);

MOTOR_ASSERT(sizeof(struct motor_limits) == 16, "motor_limits is 16 bytes");
MOTOR_AT(motor_limits, limit_min, 0);
MOTOR_AT(motor_limits, limit_max, 2);
MOTOR_AT(motor_limits, reserved, 4);

MOTOR_ASSERT(sizeof(struct motor_action) == 16, "motor_action is 16 bytes");
MOTOR_AT(motor_action, type, 0);
MOTOR_AT(motor_action, flags, 4);
MOTOR_AT(motor_action, speed, 8);
MOTOR_AT(motor_action, value, 10);
MOTOR_AT(motor_action, reserved, 12);

MOTOR_ASSERT(MOTOR_IOC_GET_INFO == 0x8010de00u, "GET_INFO encoding");
MOTOR_ASSERT(MOTOR_IOC_GET_STATUS == 0x8010de01u, "GET_STATUS encoding");
MOTOR_ASSERT(MOTOR_IOC_SET_LIMITS == 0x4010de02u, "SET_LIMITS encoding");
MOTOR_ASSERT(MOTOR_IOC_ACTION == 0x4010de03u, "ACTION encoding");
MOTOR_ASSERT(MOTOR_IOC_DUMP == 0x0000de04u, "DUMP encoding");

#undef MOTOR_AT
#undef MOTOR_ASSERT

#endif /* MOTOR_IOCTL_H */
