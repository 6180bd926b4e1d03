// The notification mail: message file, head file and the two mailer calls.
#include "render/mail.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "collections/inserted_text.h"
#include "collections/regular_file.h"
#include "collections/replace_file.h"
#include "collections/this_process.h"
#include "collections/unique_fd.h"
#include "resources/resource_strings.h"
#include "substitution/field_substitution.h"

namespace {

constexpr char kMailerName[] = "blat";
constexpr char kDefaultSubject[] = "No Subject";
// Names taken by another file (a process of the same id long gone, a random part repeated):
// new names to try before giving up.
constexpr int kMaxNameAttempts = 8;

// A value that becomes a mail header or a mailer setting: a line break would start a header
// of the caller's choosing, and a NUL byte would end the argument early.
bool IsHeaderSafe(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The message file of one call: created new under a name no other request uses, and removed
// when the call ends, however it ends.
class CMessageFile {
 public:
  CMessageFile() = default;
  ~CMessageFile() {
    if (!name_.empty()) ::unlink(name_.c_str());
  }
  CMessageFile(const CMessageFile&) = delete;
  CMessageFile& operator=(const CMessageFile&) = delete;

  // O_EXCL: never an existing file (another request's message, or a link planted at the
  // name). 0600: the message may hold form values; the mailer runs as our user. O_CLOEXEC:
  // the mailer reads the file by its name and needs no descriptor of ours.
  // 0, or the error number of the failure.
  int Create() {
    for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
      char name[64];
      std::snprintf(name, sizeof name, "%s%ld-%016llx%s", kMailFilePrefix,
                    static_cast<long>(::getpid()), static_cast<unsigned long long>(RandomBits()),
                    kMailFileSuffix);
      fd_.Reset(::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600));
      if (fd_.IsValid()) {
        name_ = name;
        return 0;
      }
      if (errno != EEXIST) return errno;
    }
    return EEXIST;
  }

  // Writes the whole message and closes the file. 0, or the error number of the failure.
  int WriteAndClose(std::string_view bytes) {
    if (const int error = WriteAll(fd_.Get(), bytes)) return error;
    // A full disk can surface only at close, on some file systems.
    return ::close(fd_.Release()) == 0 ? 0 : errno;
  }

  const std::string& Name() const { return name_; }

 private:
  CUniqueFd fd_;
  std::string name_;
};

// The head file's bytes as they are, then an empty line; nothing at all when the file does not
// open, is not a regular file (a FIFO would hold the page up until someone writes to it) or is
// empty.
void AppendHeadFile(const CString& name, CString& message) {
  CResult<CUniqueFd> opened = OpenRegularFile(AT_FDCWD, name.c_str(), O_RDONLY | O_NOCTTY);
  if (!opened.IsOk()) return;
  const CUniqueFd fd = std::move(opened.Value());
  bool copied = false;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A read error ends the head where it happened, as the end of the file would.
    if (got <= 0) break;
    message.Append(buffer, static_cast<std::size_t>(got));
    copied = true;
  }
  if (copied) message += "\n\n";
}

// A message file that no request removed: its request was killed while its mailer ran. An hour
// is far longer than a mailer keeps a file: it reads it whole at its start, right after the
// settings call.
constexpr std::time_t kStaleMessageFileSeconds = 60 * 60;

// "notify-" + digits + "-" + 16 hexadecimal digits + ".txt": a name CMessageFile makes, and no
// other file of the working directory.
bool IsMessageFileName(std::string_view name) {
  constexpr std::string_view kPrefix = kMailFilePrefix;
  constexpr std::string_view kSuffix = kMailFileSuffix;
  constexpr std::size_t kRandomDigits = 16;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  name = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  const std::size_t dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != kRandomDigits) {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool digit = c >= '0' && c <= '9';
    if (i < dash ? !digit : i > dash && !digit && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

// Removes the message files of the working directory older than kStaleMessageFileSeconds:
// what requests killed while their mailer ran have left (their mail may hold form values).
// Only regular files of that name; another request's fresh file is left to it.
void RemoveStaleMessageFiles() {
  DIR* folder = ::opendir(".");
  if (folder == nullptr) return;
  const std::time_t now = std::time(nullptr);
  const int fd = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (!IsMessageFileName(entry->d_name)) continue;
    struct stat info {};
    if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(info.st_mode) && info.st_mtime <= now - kStaleMessageFileSeconds) {
      ::unlinkat(fd, entry->d_name, 0);
    }
  }
  ::closedir(folder);
}

// Why a mailer call failed, as one line: its own first line on standard error (control
// characters shown as "?"), else what its end says.
std::string FailureReason(const CResult<CProcessEnd>& run) {
  constexpr std::size_t kMaxReasonBytes = 400;
  if (!run.IsOk()) return run.Status().Message().str();
  std::string reason = run.Value().error_text.substr(0, run.Value().error_text.find('\n'));
  if (reason.size() > kMaxReasonBytes) reason.resize(kMaxReasonBytes);
  for (char& c : reason) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  if (!reason.empty()) return reason;
  const int status = run.Value().status;
  if (status > 128) return "blat was ended by signal " + std::to_string(status - 128);
  return "blat ended with status " + std::to_string(status);
}

bool Succeeded(const CResult<CProcessEnd>& run) { return run.IsOk() && run.Value().status == 0; }

// Backslash and "n" stand for a line end; a backslash before any other character is kept with
// that character (which is then not looked at again); a last lone backslash is kept.
void AppendMessageText(std::string_view marked, CString& message) {
  // Unmarked into the message itself, then its escapes turned in place: no byte is written
  // before it is read, as a pair becomes at most itself. A large value is not held once more.
  const std::size_t start = message.Length();
  AppendUnmarkedInsertedValues(marked, message);
  std::string& bytes = message.str();
  std::size_t to = start;
  for (std::size_t i = start; i < bytes.size(); ++i) {
    if (bytes[i] == '\\' && i + 1 < bytes.size()) {
      if (bytes[i + 1] == 'n') {
        bytes[to++] = '\n';
      } else {
        bytes[to++] = bytes[i];
        bytes[to++] = bytes[i + 1];
      }
      ++i;
      continue;
    }
    bytes[to++] = bytes[i];
  }
  bytes.resize(to);
}

}  // namespace

void SendNotificationMail(const CResourceStringTable& strings, const CTemplateElement& element,
                          CProcessRunner& runner) {
  const CString server = UnmarkedAttributeValue(strings, element, kResAttrMailServer);
  const CString sender = UnmarkedAttributeValue(strings, element, kResAttrMailSender);
  const CString recipient = UnmarkedAttributeValue(strings, element, kResAttrMailRecipient);
  if (server.IsEmpty() || sender.IsEmpty() || recipient.IsEmpty()) return;
  CString subject = UnmarkedAttributeValue(strings, element, kResAttrMailSubject);
  if (subject.IsEmpty()) subject = kDefaultSubject;
  CString from = UnmarkedAttributeValue(strings, element, kResAttrMailFrom);
  if (from.IsEmpty()) from = sender;
  for (const CString* value :
       std::initializer_list<const CString*>{&server, &sender, &recipient, &subject, &from}) {
    if (!IsHeaderSafe(*value)) return;
  }

  CString message;
  // A name that holds a form field, batch pair or cookie value is the request's choice: opened,
  // it would let a request mail any file we can read to an address of its choosing.
  const CString head_name = element.GetAttributeValue(strings.Get(kResAttrMailHeadFile));
  if (!head_name.IsEmpty() && !HoldsInsertedValue(head_name)) {
    AppendHeadFile(UnmarkInsertedValues(head_name), message);
  }
  AppendMessageText(element.GetAttributeView(strings.Get(kResAttrMailText)), message);

  RemoveStaleMessageFiles();
  CMessageFile file;
  // A message that cannot be written whole is not sent: a cut message would go out as if it
  // were the one the template wrote.
  int error = file.Create();
  if (error == 0) error = file.WriteAndClose(message);
  if (error != 0) {
    std::fprintf(stderr, "tabloom: mail not sent: its message file cannot be written: %s\n",
                 std::strerror(error));
    return;
  }

  // Neither call's outcome changes what follows: the file goes to the second call whatever the
  // first did, and is removed whatever the second did.
  const CResult<CProcessEnd> settings =
      runner.RunAndWait({kMailerName, "-install", server.str(), sender.str()});
  const CResult<CProcessEnd> sent =
      runner.RunAndWait({kMailerName, file.Name(), "-s", subject.str(), "-i", from.str(), "-t",
                         recipient.str(), "-q"});
  // The page stays as it is; the request's log (the web server's error log) says what failed,
  // in one line. A settings call that failed is the cause worth naming: no writable settings
  // file leaves every later send without a server.
  if (!Succeeded(sent)) {
    const std::string reason = FailureReason(sent);
    std::string line = "tabloom: mail not sent: " + reason;
    // A mailer that cannot start at all says so once.
    if (!Succeeded(settings) && FailureReason(settings) != reason) {
      line +=
          " (the mail server and sender were not stored before: " + FailureReason(settings) + ")";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
  } else if (!Succeeded(settings)) {
    std::fprintf(stderr,
                 "tabloom: mail sent by the mail server and sender stored before, as these were "
                 "not stored: %s\n",
                 FailureReason(settings).c_str());
  }
}

void SendNotificationMail(const CResourceStringTable& strings, const CTemplateElement& element) {
  SendNotificationMail(strings, element, SystemProcessRunner());
}
