// Reading the mailer's command line.
#include "mailer/mailer_command.h"

#include <string_view>

namespace {

// Either byte counts on its own, so a lone CR is caught as well as a CRLF pair.
bool HoldsLineBreak(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

CStatus Refuse(const std::string& why) { return CStatus::Invalid(CString(why)); }

}  // namespace

const char* MailerUsage() {
  return "usage: blat -install <server>[:<port>] <sender>\n"
         "       blat <file> -t <recipient> [-s <subject>] [-i <from>] [-q] [-timeout <seconds>]\n";
}

// The length test comes first so that the sum stays at or below 9999 and cannot overflow. Leading
// zeros count towards the four characters: "0030" gives 30, "00030" gives 0, and so does "3601",
// which is above the limit.
int ParseTimeoutSeconds(std::string_view text) {
  if (text.empty() || text.size() > 4) return 0;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= kMaxTimeoutSeconds ? value : 0;
}

CResult<CMailerCommand> ParseMailerCommand(const std::vector<std::string>& args) {
  CMailerCommand command;
  if (args.empty()) return Refuse("no file to send");
  std::size_t next = 1;
  if (args[0] == "-install") {
    command.kind = CMailerCommand::Kind::kInstall;
    if (args.size() < 3) return Refuse("-install needs a server and a sender");
    command.server = CString(args[1]);
    command.sender = CString(args[2]);
    if (command.server.IsEmpty() || command.sender.IsEmpty()) {
      return Refuse("-install needs a server and a sender");
    }
    next = 3;
  } else {
    if (args[0].empty() || args[0][0] == '-') return Refuse("the first word must be the file");
    command.file = CString(args[0]);
  }

  bool has_subject = false;
  bool has_from = false;
  bool has_recipient = false;
  for (std::size_t i = next; i < args.size(); ++i) {
    const std::string& option = args[i];
    // Tested before the check for a following word, because this option takes no value and may
    // stand last.
    if (option == "-q") {
      command.quiet = true;
      continue;
    }
    if (i + 1 >= args.size()) return Refuse("no value after " + option);
    // Stepping over the value here keeps the loop from reading it as an option: "-s -q" sets the
    // subject to "-q" and leaves quiet off.
    const std::string& value = args[++i];
    if (option == "-timeout") {
      command.timeout_seconds = ParseTimeoutSeconds(value);
      // Zero marks a timeout that was not given, so a refused text must stop here or it would pass
      // for an absent option. A repeated -timeout is accepted and the last one counts.
      if (command.timeout_seconds == 0) return Refuse("-timeout takes 1 to 3600 seconds");
      continue;
    }
    // Placed after -q and -timeout, which both forms accept; the options below belong to a send
    // alone.
    if (command.kind == CMailerCommand::Kind::kInstall) return Refuse("unknown option " + option);
    // The flags, not the text, tell whether an option was seen, so an empty subject followed by a
    // second -s is still refused as a repeat.
    if (option == "-s" && !has_subject) {
      command.subject = CString(value);
      has_subject = true;
    } else if (option == "-i" && !has_from) {
      command.from = CString(value);
      has_from = true;
    } else if (option == "-t" && !has_recipient) {
      command.recipient = CString(value);
      has_recipient = true;
    } else if (option == "-s" || option == "-i" || option == "-t") {
      return Refuse(option + " given twice");
    } else {
      return Refuse("unknown option " + option);
    }
  }

  // Catches a missing -t and an empty value for it alike.
  if (command.kind == CMailerCommand::Kind::kSend && command.recipient.IsEmpty()) {
    return Refuse("no recipient (-t)");
  }
  // The file name is left out because it goes into no header or setting. Fields that were not
  // given are empty and pass.
  for (const CString* value :
       {&command.server, &command.sender, &command.subject, &command.from, &command.recipient}) {
    if (HoldsLineBreak(*value)) return Refuse("a line break in a header value");
  }
  return command;
}
