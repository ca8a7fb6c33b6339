// input_transp.h - receive-override options: parts of the content
// processing that one input path switches off.
#pragma once

#define INPUT_TRANSP_UNKNOWN_RCPT 0x1    // the receiving program's own use
#define INPUT_TRANSP_ADDRESS_MAPPING 0x2 // no automatic BCC, no address mapping
#define INPUT_TRANSP_HEADER_BODY 0x4     // no header and body checks
#define INPUT_TRANSP_MILTER 0x8          // no milters

// The bits of the words in value; an unknown word is fatal, naming
// param_name.
int input_transp_mask(const char *param_name, const char *value);

// The cleanup flags with those removed that the override bits switch off.
int input_transp_cleanup(int cleanup_flags, int overrides);
