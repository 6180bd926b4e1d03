/*
 * Defines the batch field list once; it starts out empty.
 */
#include "cgi/command_line_fields.h"

CNameValueArray g_cmdLineFields;
