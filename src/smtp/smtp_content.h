// smtp_content.h - the message content on its way out: the optional MIME
// converter (8-bit to quoted-printable for servers without 8BITMIME),
// header and body checks, generic address mapping of headers, and the
// writers that put each record on the session's stream.
#pragma once
#include "header_body_checks.h"
#include "maps.h"
#include "mime_state.h"
#include "smtp.h"
#include "tok822.h"

// The header and body checks' callbacks; the context is the SMTP_STATE.
extern const HBC_CALL_BACKS smtp_hbc_call_backs;

// Whether this session's content is converted to 7 bits: conversion
// allowed, a server without 8BITMIME and content not declared 7bit.
bool smtp_content_downgrades(SMTP_STATE *state);

// The converter for one transfer, or null when the records go straight to
// smtp_text_out(): needed for a downgrade, header or body checks, or
// generic mapping. Free with mime_state_free().
MIME_STATE *smtp_mime_open(SMTP_STATE *state);

// Fails the message with the converter's status and text for the error
// bits; returns the report's result.
int smtp_mime_fail(SMTP_STATE *state, int mime_errs);

// Writers (context is the SMTP_STATE): a formatted normal record; a header
// of one or more "\n"-separated lines; a header after checks and generic
// mapping; a body record after body checks.
void smtp_format_out(void *context, int rec_type, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void smtp_header_out(void *context, int header_class, const HEADER_OPTS *header_info, VSTRING *buf,
                     off_t offset);
void smtp_header_rewrite(void *context, int header_class, const HEADER_OPTS *header_info,
                         VSTRING *buf, off_t offset);
void smtp_body_rewrite(void *context, int rec_type, const char *text, ssize_t len, off_t offset);
void smtp_hbc_logger(void *context, const char *action, const char *where, const char *line,
                     const char *optional_text);

// Generic mapping of one address: 1 when the tables changed it, else 0. A
// table error is fatal. The external form is quoted as in a header; the
// internal form is the envelope's; the tree is an address container whose
// tokens are replaced.
int smtp_map11_external(VSTRING *addr, MAPS *maps, int propagate);
int smtp_map11_internal(VSTRING *addr, MAPS *maps, int propagate);
int smtp_map11_tree(TOK822 *addr, MAPS *maps, int propagate);
