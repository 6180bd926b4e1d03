// blat: tabloom's mailer. `blat -install <server> <sender>` stores the mail server and the
// sender for the running user; `blat <file> -s <subject> -i <from> -t <recipient> -q` sends the
// file's text as a mail through that server. The mail tag runs it, once each way, per mail.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "mailer/mail_message.h"
#include "mailer/mailer_command.h"
#include "mailer/mailer_settings.h"
#include "mailer/smtp_client.h"

namespace {

constexpr char kTimeoutVariable[] = "TABLOOM_BLAT_TIMEOUT";

// Ties libcurl's global setup to a scope. Cleanup runs only after a setup that succeeded, so
// callers must test ok before using the library.
struct CCurlGlobal {
  CCurlGlobal() : ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CCurlGlobal() {
    if (ok) curl_global_cleanup();
  }
  bool ok;
};

// Hands the status back so that a caller can report and return in one statement. Quiet drops the
// text but leaves the exit status unchanged.
int Fail(const CMailerCommand& command, int status, const CString& message) {
  if (!command.quiet) std::fprintf(stderr, "blat: %s\n", message.c_str());
  return status;
}

CResult<CString> ReadMessageFile(const CString& name) {
  std::FILE* file = std::fopen(name.c_str(), "rbe");
  if (file == nullptr) return CStatus::NotFound(CString("cannot open " + name.str()));
  CString text;
  char buffer[65536];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.Append(buffer, got);
  // fread returns 0 both at the end of the file and on an error, so only the stream's error flag
  // tells them apart, and it must be read before fclose. Text read before an error is dropped; an
  // empty file gives an empty body.
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return CStatus::IoError(CString("cannot read " + name.str()));
  return text;
}

// Both values are checked before anything is written, so a refused one leaves the stored settings
// as they were. The parsed results serve only as checks: the words are stored as given, so a
// sender such as "Name <user@host>" keeps its display name for the From header.
int Install(const CMailerCommand& command) {
  if (CResult<CString> url = SmtpServerUrl(command.server.view()); !url.IsOk()) {
    return Fail(command, kExitUsage, url.Status().Message());
  }
  if (CResult<CString> address = EnvelopeAddress(command.sender.view()); !address.IsOk()) {
    return Fail(command, kExitUsage, address.Status().Message());
  }
  CResult<CString> path = MailerSettingsPath();
  if (!path.IsOk()) return Fail(command, kExitFailed, path.Status().Message());
  const CStatus written = WriteMailerSettings(path.Value(), {command.server, command.sender});
  if (!written.IsOk()) return Fail(command, kExitFailed, written.Message());
  return 0;
}

// Checks the stored values again, since the settings file can be edited by hand. A bad stored
// value ends with kExitFailed, while a bad recipient, which comes from the command line, ends with
// kExitUsage.
int Send(const CMailerCommand& command) {
  CResult<CString> path = MailerSettingsPath();
  if (!path.IsOk()) return Fail(command, kExitFailed, path.Status().Message());
  CResult<CMailerSettings> settings = ReadMailerSettings(path.Value());
  if (!settings.IsOk()) return Fail(command, kExitFailed, settings.Status().Message());

  CSmtpRequest request;
  CResult<CString> url = SmtpServerUrl(settings.Value().server.view());
  if (!url.IsOk()) return Fail(command, kExitFailed, url.Status().Message());
  request.url = url.Value();
  CResult<CString> envelope_from = EnvelopeAddress(settings.Value().sender.view());
  if (!envelope_from.IsOk()) return Fail(command, kExitFailed, envelope_from.Status().Message());
  request.envelope_from = envelope_from.Value();
  CResult<CString> envelope_to = EnvelopeAddress(command.recipient.view());
  if (!envelope_to.IsOk()) return Fail(command, kExitUsage, envelope_to.Status().Message());
  request.envelope_to = envelope_to.Value();

  request.timeout_seconds = command.timeout_seconds;
  // The option wins over the variable, and the variable over the default. An unusable variable is
  // not an error: "abc" or "0" parses to 0 and the send runs with 30 seconds.
  if (request.timeout_seconds == 0) {
    const char* chosen = std::getenv(kTimeoutVariable);
    request.timeout_seconds = chosen != nullptr ? ParseTimeoutSeconds(chosen) : 0;
    if (request.timeout_seconds == 0) request.timeout_seconds = kDefaultTimeoutSeconds;
  }

  CResult<CString> body = ReadMessageFile(command.file);
  if (!body.IsOk()) return Fail(command, kExitFailed, body.Status().Message());
  CMailHeaders headers;
  // -i changes only the From header. The envelope sender, and with it the domain in the message
  // id, still comes from the stored settings.
  headers.from = command.from.IsEmpty() ? settings.Value().sender : command.from;
  headers.to = command.recipient;
  headers.subject = command.subject;
  headers.date = FormatMailDate(std::time(nullptr));
  headers.message_id = MakeMessageId(request.envelope_from.view());
  request.message = BuildMailMessage(headers, body.Value().view());

  // Must outlive SendSmtp, which needs the global setup; its destructor cleans up on each return
  // below. By now the settings, addresses and body have passed, so a local mistake never starts a
  // transfer.
  const CCurlGlobal curl;
  if (!curl.ok) return Fail(command, kExitFailed, "cannot set up libcurl");
  const CStatus sent = SendSmtp(request);
  if (!sent.IsOk()) return Fail(command, kExitFailed, sent.Message());
  return 0;
}

int Run(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  CResult<CMailerCommand> command = ParseMailerCommand(args);
  if (!command.IsOk()) {
    // A refused line says why, unless it asked for quiet.
    bool quiet = false;
    // A refused line yields no command to ask for its quiet flag, so the raw words are searched.
    // Here "-q" counts wherever it stands, even as the value of another option.
    for (const std::string& arg : args) quiet |= arg == "-q";
    if (!quiet) {
      std::fprintf(stderr, "blat: %s\n%s", command.Status().Message().c_str(), MailerUsage());
    }
    return kExitUsage;
  }
  return command.Value().kind == CMailerCommand::Kind::kInstall ? Install(command.Value())
                                                                : Send(command.Value());
}

}  // namespace

int main(int argc, char** argv) {
  // Running out of memory while the command is parsed, the file read or the message built arrives
  // here as an exception. Catching it gives the caller an ordinary failure status instead of an
  // aborted process.
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("blat: out of memory\n", stderr);
    return kExitFailed;
  }
}
