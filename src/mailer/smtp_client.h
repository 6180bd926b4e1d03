// One message handed to an SMTP server, through libcurl.
#pragma once

#include <csignal>

#include "collections/cstring.h"
#include "collections/status.h"

struct CSmtpRequest {
  CString url;            // SmtpServerUrl
  CString envelope_from;  // EnvelopeAddress
  CString envelope_to;
  CString message;  // BuildMailMessage
  // The connection must stand within this time, an answer of the server that does not come
  // within it and a transfer that moves no byte for this long are given up, and the whole send
  // may take four times as long.
  int timeout_seconds = 30;
  // When not null, set to 1 once the server has taken the message (what follows is QUIT).
  volatile std::sig_atomic_t* taken = nullptr;
};

// REQUIRES: curl_global_init has run.
CStatus SendSmtp(const CSmtpRequest& request);
