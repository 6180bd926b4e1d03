// g_cmdLineFields: the name/value pairs of a batch invocation's command line. They stand in for
// the form fields of a request, and field references read them before the form fields.
#pragma once

#include "collections/name_value_array.h"

// Filled by the request driver from the command line; empty in a CGI invocation.
extern CNameValueArray g_cmdLineFields;
