// The mailer's settings: the mail server and the sender that `blat -install` stores for the
// running user and every send reads.
#pragma once

#include <string_view>

#include "collections/cstring.h"
#include "collections/status.h"

struct CMailerSettings {
  CString server;  // host, host:port, [v6 address] or [v6 address]:port
  CString sender;
};

// $TABLOOM_BLAT_CONFIG when set and not empty; else $XDG_CONFIG_HOME/tabloom/blat.conf when
// that variable holds an absolute folder; else <home>/.config/tabloom/blat.conf, the home from
// $HOME when absolute, else from the user database. An error when there is no home at all.
CResult<CString> MailerSettingsPath();

// The file text: a comment line, then "server=" and "sender=" lines.
CString FormatMailerSettings(const CMailerSettings& settings);
// Reads the text back; unknown lines are skipped, a line may end in CRLF. Refused when the server
// or sender is missing, or when either holds a carriage return.
CResult<CMailerSettings> ParseMailerSettings(std::string_view text);

CResult<CMailerSettings> ReadMailerSettings(const CString& path);
// Replaces the file whole (a new file beside it, renamed over it), so that a send running at
// the same time reads the old settings or the new ones, never a part. Missing folders are made
// (0700); the file is 0600. A file that already holds the same text is left as it is.
CStatus WriteMailerSettings(const CString& path, const CMailerSettings& settings);
