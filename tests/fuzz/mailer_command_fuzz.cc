// Fuzzes the mailer's two readers: its command line (the mail tag fills it with values that may
// come from a request) and its settings file. The input is the settings text up to the first
// 0x1E byte, then the arguments, each ended by a NUL (no argument can hold one).
//
// What the mailer relies on: no value it accepts holds a line break, so none can add a header
// of its own or a setting; a settings file it writes reads back as exactly what it stored; and
// the headers of a message built from what it accepted, as a send builds them, are the eight
// it writes and no other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/mail_message.h"
#include "mailer/mailer_command.h"
#include "mailer/mailer_settings.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool HoldsLineBreak(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

// The number of header lines of a message (continuation lines not counted), after checking
// that every line ends with CRLF and holds no other line break.
std::size_t CountHeaders(std::string_view message) {
  std::size_t headers = 0;
  while (true) {
    const std::size_t end = message.find("\r\n");
    Check(end != std::string_view::npos);
    const std::string_view line = message.substr(0, end);
    Check(!HoldsLineBreak(line));
    if (line.empty()) return headers;
    if (line.front() != ' ' && line.front() != '\t') ++headers;
    message.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\x1E');
  const std::string_view settings_text = input.substr(0, split);
  input.remove_prefix(split == std::string_view::npos ? input.size() : split + 1);
  std::vector<std::string> args;
  while (!input.empty()) {
    const std::size_t end = input.find('\0');
    args.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }

  for (const std::string& arg : args) {
    const int seconds = ParseTimeoutSeconds(arg);
    Check(seconds == 0 || (seconds >= 1 && seconds <= kMaxTimeoutSeconds &&
                           std::to_string(seconds) == arg.substr(arg.find_first_not_of('0'))));
  }

  const CResult<CMailerSettings> settings = ParseMailerSettings(settings_text);
  if (settings.IsOk()) {
    Check(!settings.Value().server.IsEmpty() && !settings.Value().sender.IsEmpty());
    Check(!HoldsLineBreak(settings.Value().server) && !HoldsLineBreak(settings.Value().sender));
  }

  const CResult<CMailerCommand> parsed = ParseMailerCommand(args);
  if (!parsed.IsOk()) return 0;
  const CMailerCommand& command = parsed.Value();
  for (const CString* value :
       {&command.server, &command.sender, &command.subject, &command.from, &command.recipient}) {
    Check(!HoldsLineBreak(*value));
  }
  Check(command.timeout_seconds >= 0 && command.timeout_seconds <= kMaxTimeoutSeconds);

  if (command.kind == CMailerCommand::Kind::kInstall) {
    // The stored file says exactly the server and the sender: neither adds nor replaces a line.
    const CResult<CMailerSettings> stored =
        ParseMailerSettings(FormatMailerSettings({command.server, command.sender}).view());
    Check(stored.IsOk());
    Check(stored.Value().server == command.server && stored.Value().sender == command.sender);
    return 0;
  }

  Check(!command.file.IsEmpty() && command.file.view().front() != '-');
  Check(!command.recipient.IsEmpty());
  if (!settings.IsOk()) return 0;
  // The headers as a send builds them: the From of the command, else the stored sender.
  CMailHeaders headers;
  headers.from = command.from.IsEmpty() ? settings.Value().sender : command.from;
  headers.to = command.recipient;
  headers.subject = command.subject;
  headers.date = "Tue, 02 Jan 2024 13:04:05 +0000";
  headers.message_id = "<1@test>";
  Check(CountHeaders(BuildMailMessage(headers, "").view()) == 8);
  return 0;
}
