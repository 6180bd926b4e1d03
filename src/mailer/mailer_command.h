// The command line of the mailer `blat`: the one that stores the mail server and sender, and
// the one that sends a file.
#pragma once

#include <string>
#include <vector>

#include "collections/cstring.h"
#include "collections/status.h"

// Exit statuses: 0 done; kExitFailed the mail was not sent or the settings not stored;
// kExitUsage the command line was refused (nothing was tried).
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Bounds of the time allowed to a send (seconds): the default and the range a -timeout option
// or $TABLOOM_BLAT_TIMEOUT may choose from.
constexpr int kDefaultTimeoutSeconds = 30;
constexpr int kMaxTimeoutSeconds = 3600;

struct CMailerCommand {
  enum class Kind { kInstall, kSend };
  Kind kind = Kind::kSend;
  // -install <server> <sender>
  CString server;
  CString sender;
  // <file> -s <subject> -i <from> -t <recipient>; options in any order after the file.
  CString file;
  CString subject;
  CString from;  // empty: the stored sender
  CString recipient;
  bool quiet = false;       // -q: nothing on standard error, the exit status alone tells
  int timeout_seconds = 0;  // -timeout <seconds>; 0: not given
};

// `args` are the words after the program name. An option always takes the next word as its
// value, whatever it holds (a subject "-q" is a subject). Refused: unknown options, missing
// values, no recipient, and a line break in any value that becomes a header or a setting.
CResult<CMailerCommand> ParseMailerCommand(const std::vector<std::string>& args);

// The usage text, one line per form.
const char* MailerUsage();

// A time limit from the text of a -timeout option or $TABLOOM_BLAT_TIMEOUT: whole seconds from
// 1 to kMaxTimeoutSeconds, else 0 (refused).
int ParseTimeoutSeconds(std::string_view text);
