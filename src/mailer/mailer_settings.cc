// Where the mailer's settings live and how they are read and replaced.
#include "mailer/mailer_settings.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collections/replace_file.h"
#include "collections/unique_fd.h"

namespace {

constexpr char kPathVariable[] = "TABLOOM_BLAT_CONFIG";
constexpr char kRelativePath[] = "tabloom/blat.conf";

CStatus FileFailure(const std::string& step, const CString& path, int error) {
  return CStatus::IoError(CString(step + " " + path.str() + ": " + std::strerror(error)));
}

const char* AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : nullptr;
}

// Every missing folder on the way to `folder`, from the top down.
CStatus MakeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string part = folder.substr(0, slash);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return FileFailure("cannot create", CString(part), errno);
    }
    if (slash == std::string::npos) return CStatus::Ok();
  }
}

CResult<CString> ReadSmallFile(const CString& path) {
  CUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.IsValid()) {
    if (errno == ENOENT) return CStatus::NotFound(CString("no file " + path.str()));
    return FileFailure("cannot open", path, errno);
  }
  CString text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return FileFailure("cannot read", path, errno);
    if (got == 0) return text;
    text.Append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

CResult<CString> MailerSettingsPath() {
  const char* chosen = std::getenv(kPathVariable);
  if (chosen != nullptr && chosen[0] != '\0') return CString(chosen);
  if (const char* config = AbsoluteVariable("XDG_CONFIG_HOME")) {
    return CString(std::string(config) + "/" + kRelativePath);
  }
  const char* home = AbsoluteVariable("HOME");
  if (home == nullptr) {
    const passwd* user = ::getpwuid(::geteuid());
    if (user != nullptr && user->pw_dir != nullptr && user->pw_dir[0] == '/') home = user->pw_dir;
  }
  if (home == nullptr) return CStatus::NotFound("no home folder to keep the mailer settings in");
  return CString(std::string(home) + "/.config/" + kRelativePath);
}

CString FormatMailerSettings(const CMailerSettings& settings) {
  return CString("# mail settings of tabloom's mailer, written by blat -install\nserver=" +
                 settings.server.str() + "\nsender=" + settings.sender.str() + "\n");
}

CResult<CMailerSettings> ParseMailerSettings(std::string_view text) {
  CMailerSettings settings;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("server=") && !line.starts_with("sender=")) continue;
    // Only a hand-edited file holds one (-install refuses line breaks), but the sender becomes
    // the From header of a send without -i: a CR in it would start a header of its own.
    if (line.find('\r') != std::string_view::npos) {
      return CStatus::Invalid("the mailer settings hold a line break inside a value");
    }
    (line.starts_with("server=") ? settings.server : settings.sender) = CString(line.substr(7));
  }
  if (settings.server.IsEmpty() || settings.sender.IsEmpty()) {
    return CStatus::Invalid("the mailer settings lack a server or a sender");
  }
  return settings;
}

CResult<CMailerSettings> ReadMailerSettings(const CString& path) {
  CResult<CString> text = ReadSmallFile(path);
  if (!text.IsOk()) {
    if (text.Status().Code() == StatusCode::kNotFound) {
      return CStatus::NotFound(
          CString("no mailer settings in " + path.str() + " (run blat -install first)"));
    }
    return text.Status();
  }
  return ParseMailerSettings(text.Value().view());
}

CStatus WriteMailerSettings(const CString& path, const CMailerSettings& settings) {
  const CString text = FormatMailerSettings(settings);
  // Every mail of a page stores its settings anew; most of the time they are already there.
  if (CResult<CString> old = ReadSmallFile(path); old.IsOk() && old.Value() == text) {
    return CStatus::Ok();
  }
  const std::size_t slash = path.str().rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (CStatus made = MakeFolders(path.str().substr(0, slash)); !made.IsOk()) return made;
  }

  // Mode 0600, created exclusively: no second writer and no other user shares the file. No
  // fsync: a crash may lose the newest settings, and the next mail stores them again.
  const std::optional<CReplaceFailure> failure = ReplaceFileWhole(path.str(), text.view());
  if (!failure.has_value()) return CStatus::Ok();
  static constexpr const char* kSteps[] = {"cannot create a file beside", "cannot write",
                                           "cannot write", "cannot replace",
                                           "cannot create a file beside"};
  return FileFailure(kSteps[static_cast<int>(failure->step)], path, failure->error);
}
