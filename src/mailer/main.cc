// blat: tabloom's mailer. `blat -install <server> <sender>` stores the mail server and the
// sender for the running user; `blat <file> -s <subject> -i <from> -t <recipient> -q` sends the
// file's text as a mail through that server. The mail tag runs it, once each way, per mail.
//
// Started by tabloom, $TABLOOM_PARENT_PID holds the id of the request that waits for it. The
// mailer then ends when that process ends (a request killed while the mail server keeps it
// waiting leaves no mailer behind), and writes the reason of a failure as one line on standard
// error even with -q: tabloom reads it and puts it in the request's log.
#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr char kParentVariable[] = "TABLOOM_PARENT_PID";

// Whether failures are reported although -q was given: the parent reads them.
bool g_reportToParent = false;

// The whole send's bound, kept by the process itself as well: whatever libcurl waits for, a
// mailer that goes on holds up the page that started it. Read by the alarm handler.
volatile std::sig_atomic_t g_mailTaken = 0;
char g_overdueText[512];
std::size_t g_overdueLength = 0;

extern "C" void OnOverdue(int) {
  // Once the server has taken the mail only the goodbye is left: the mail went.
  if (g_mailTaken != 0) _exit(0);
  if (g_overdueLength > 0) (void)!::write(2, g_overdueText, g_overdueLength);
  _exit(kExitFailed);
}

// Ends the process with SIGALRM's handler after `seconds`, reporting `url` unless `quiet`.
void BoundTheSend(int seconds, const CString& url, bool quiet) {
  const int length =
      std::snprintf(g_overdueText, sizeof g_overdueText,
                    "blat: mail not sent to %s: no end within %d seconds\n", url.c_str(), seconds);
  g_overdueLength = quiet || length < 0 ? 0 : std::min<std::size_t>(length, sizeof g_overdueText);
  struct sigaction action {};
  action.sa_handler = OnOverdue;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGALRM, &action, nullptr);
  ::alarm(static_cast<unsigned>(seconds));
}

// The parent's id from $TABLOOM_PARENT_PID, or 0 when it holds none.
pid_t ParentId() {
  const char* text = std::getenv(kParentVariable);
  if (text == nullptr || *text == '\0' || std::strlen(text) > 9) return 0;
  pid_t id = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return 0;
    id = id * 10 + (*c - '0');
  }
  return id;
}

// Started by tabloom: dies with the request. False when the request has already gone (it died
// between starting us and this line, before the kernel knew to tell us).
bool EndWithParent() {
  const pid_t parent = ParentId();
  if (parent <= 1) return true;
  g_reportToParent = true;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return true;
  return ::getppid() == parent;
}

// Ties libcurl's global setup to a scope. Cleanup runs only after a setup that succeeded, so
// callers must test ok before using the library.
struct CCurlGlobal {
  CCurlGlobal() : ok(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CCurlGlobal() {
    if (ok) curl_global_cleanup();
  }
  bool ok;
};

int Fail(const CMailerCommand& command, int status, const CString& message) {
  if (!command.quiet || g_reportToParent) std::fprintf(stderr, "blat: %s\n", message.c_str());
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

int Install(const CMailerCommand& command) {
  if (CResult<CString> url = SmtpServerUrl(command.server.view()); !url.IsOk()) {
    return Fail(command, kExitUsage, url.Status().Message());
  }
  if (CResult<CString> address = EnvelopeAddress(command.sender.view()); !address.IsOk()) {
    return Fail(command, kExitUsage, address.Status().Message());
  }
  // A web server's user often has no home it may write: say where the settings can go.
  const std::string hint = " (TABLOOM_BLAT_CONFIG names a settings file this user may write)";
  CResult<CString> path = MailerSettingsPath();
  if (!path.IsOk()) return Fail(command, kExitFailed, path.Status().Message() + hint);
  const CStatus written = WriteMailerSettings(path.Value(), {command.server, command.sender});
  if (!written.IsOk()) return Fail(command, kExitFailed, written.Message() + hint);
  return 0;
}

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
  if (request.timeout_seconds == 0) {
    const char* chosen = std::getenv(kTimeoutVariable);
    request.timeout_seconds = chosen != nullptr ? ParseTimeoutSeconds(chosen) : 0;
    if (request.timeout_seconds == 0) request.timeout_seconds = kDefaultTimeoutSeconds;
  }

  CResult<CString> body = ReadMessageFile(command.file);
  if (!body.IsOk()) return Fail(command, kExitFailed, body.Status().Message());
  CMailHeaders headers;
  headers.from = command.from.IsEmpty() ? settings.Value().sender : command.from;
  headers.to = command.recipient;
  headers.subject = command.subject;
  headers.date = FormatMailDate(std::time(nullptr));
  headers.message_id = MakeMessageId(request.envelope_from.view());
  request.message = BuildMailMessage(headers, body.Value().view());

  const CCurlGlobal curl;
  if (!curl.ok) return Fail(command, kExitFailed, "cannot set up libcurl");
  request.taken = &g_mailTaken;
  BoundTheSend(4 * request.timeout_seconds, request.url, command.quiet && !g_reportToParent);
  const CStatus sent = SendSmtp(request);
  if (!sent.IsOk()) return Fail(command, kExitFailed, sent.Message());
  return 0;
}

int Run(int argc, char** argv) {
  if (!EndWithParent()) return kExitFailed;
  const std::vector<std::string> args(argv + 1, argv + argc);
  CResult<CMailerCommand> command = ParseMailerCommand(args);
  if (!command.IsOk()) {
    // A refused line says why, unless it asked for quiet; the usage is for a person.
    bool quiet = false;
    for (const std::string& arg : args) quiet |= arg == "-q";
    if (!quiet || g_reportToParent) {
      std::fprintf(stderr, "blat: %s\n%s", command.Status().Message().c_str(),
                   g_reportToParent ? "" : MailerUsage());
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
