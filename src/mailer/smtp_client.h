// One message handed to an SMTP server, through libcurl.
#pragma once

#include "collections/cstring.h"
#include "collections/status.h"

struct CSmtpRequest {
  CString url;            // SmtpServerUrl
  CString envelope_from;  // EnvelopeAddress
  CString envelope_to;
  CString message;  // BuildMailMessage
  // The connection must stand within this time, a transfer that moves no byte for this long is
  // given up, and the whole send may take four times as long.
  int timeout_seconds = 30;
};

// REQUIRES: curl_global_init has run.
CStatus SendSmtp(const CSmtpRequest& request);
