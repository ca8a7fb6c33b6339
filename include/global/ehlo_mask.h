// ehlo_mask.h - EHLO keywords as bits, and back.
#pragma once

#define EHLO_MASK_8BITMIME 0x1
#define EHLO_MASK_PIPELINING 0x2
#define EHLO_MASK_SIZE 0x4
#define EHLO_MASK_VRFY 0x8
#define EHLO_MASK_ETRN 0x10
#define EHLO_MASK_AUTH 0x20
#define EHLO_MASK_VERP 0x40
#define EHLO_MASK_STARTTLS 0x80
#define EHLO_MASK_XCLIENT 0x100
#define EHLO_MASK_XFORWARD 0x200
#define EHLO_MASK_ENHANCEDSTATUSCODES 0x400
#define EHLO_MASK_DSN 0x800
#define EHLO_MASK_SILENT 0x8000

// The bits of the keywords in text (separated by comma, blank, tab, CR or
// LF; case ignored); unknown words are ignored.
int ehlo_mask(const char *text);

// The keywords of mask in table order, separated by blanks, in the shared
// result buffer of str_name_mask_opt() (overwritten by the next such
// call). An unknown bit is fatal.
const char *str_ehlo_mask(int mask);
