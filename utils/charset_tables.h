/*
 * Private GB2312 tables of libutils (generated into charset_tables.cpp by
 * gen_charset_tables.py).  Only gSectionTable and gUCS2Table are exported.
 */
#ifndef CHARSET_TABLES_H
#define CHARSET_TABLES_H

#include <stdint.h>

#include "libutils.h"

#define GB2312_CELLS 94		/* trail bytes 0xA1..0xFE */
#define CHARSET_GAP_ROWS 5	/* rows 0xA2, 0xA6, 0xA7, 0xA8, 0xA9 */
#define CHARSET_NO_GAP 0xFF
#define CHARSET_UNDEFINED_CELL 0xFF
#define CHARSET_REV_PAGES 97
#define CHARSET_PAGE_WORDS 8	/* 32-unit bitmap words per 256-unit page */
#define CHARSET_REV_CODES 7445

extern const uint8_t charset_gap_slot[GB2312_ROWS];
extern const uint8_t charset_gap_cell[CHARSET_GAP_ROWS][GB2312_CELLS];
extern const uint8_t charset_rev_page[256];
extern const uint32_t charset_rev_bits[CHARSET_REV_PAGES * CHARSET_PAGE_WORDS];
extern const uint16_t charset_rev_base[CHARSET_REV_PAGES * CHARSET_PAGE_WORDS];
extern const uint16_t charset_rev_code[CHARSET_REV_CODES];

#endif /* CHARSET_TABLES_H */
