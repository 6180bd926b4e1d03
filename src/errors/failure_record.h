// CFailureRecord: where the messages of a failing request came from, for the one line it
// writes on the web server's log, and the operator's settings of how failures are reported.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>
#include <vector>

#include "collections/cstring.h"
#include "template/source_position.h"
#include "template/template_element.h"

// Development setting: exactly "yes" puts "file:line: " before each message about an element
// in the error text, which pages show. Off by default: visitors see no paths.
constexpr char kErrorLocationVariable[] = "TABLOOM_ERROR_LOCATION";
// Exactly "append": the error log keeps every failure with its time, rotated by size.
// Otherwise the log holds the text of the last failure only.
constexpr char kErrorLogVariable[] = "TABLOOM_ERROR_LOG";

// How the failures of one request are reported; read once from that request's variables.
struct CFailureSettings {
  bool show_locations = false;
  bool append_log = false;
};
CFailureSettings ReadFailureSettings(const char* error_location, const char* error_log);

// One per request (CRequest), with that request's settings; the driver names the template
// once it is known. The stages note the messages they add about an element; the driver finds,
// for the text a failed request shows, the place of its first message.
class CFailureRecord {
 public:
  void Reset(const CString& template_path, const CFailureSettings& settings);
  const CFailureSettings& GetSettings() const { return settings_; }
  const CString& GetTemplatePath() const { return template_path_; }

  // The element a stage is at: a message about a reference inside it, whose element the
  // renderer read back from the reference's text, is placed there. An unknown position (an
  // element the renderer made) leaves the last known one.
  void SetCurrentPosition(const CSourcePosition& position) {
    if (position.IsKnown()) current_ = position;
  }
  // The element's position, or the current one when the element has none.
  CSourcePosition PlaceOf(const CTemplateElement& element) const;

  // "file:line: " (HTML-escaped, as error texts are HTML) for a message about `element`, when
  // the development setting is on and the place is known; empty otherwise.
  CString LocationPrefix(const CTemplateElement& element) const;
  // `text`, the message just added about `element`, for FirstPositionIn. The first note of a
  // text counts; a request notes at most kMaxNotes.
  void Note(const CTemplateElement& element, std::string_view text);
  // The place of the noted text that stands first in `shown`; unknown when none does.
  CSourcePosition FirstPositionIn(std::string_view shown) const;

 private:
  static constexpr std::size_t kMaxNotes = 64;
  struct CNote {
    CSourcePosition position;
    CString text;
  };

  CString template_path_;
  CFailureSettings settings_;
  CSourcePosition current_;
  std::vector<CNote> notes_;
};

// The server log line of a failed request, with its line feed:
//   "tabloom: 2027-01-02T09:30:00Z /site/guest.html:12: code 100: <first message>"
// `template_path` empty: "-"; line unknown: no ":line". The first message of `error_text`
// (up to the first separator, resource string 1, when `separator` is not empty) is shown as
// plain text: inserted-value marks removed, the character references of HTML escaping read
// back (&lt; &gt; &amp; &quot;), control characters and backslashes as "\xNN", cut after
// kMaxLoggedTextBytes.
constexpr std::size_t kMaxLoggedTextBytes = 2000;
CString FormatFailureLine(std::time_t when, std::string_view template_path,
                          const CSourcePosition& position, int code, std::string_view error_text,
                          std::string_view separator);
// The same line written on standard error in one write.
void LogRequestFailure(std::string_view template_path, const CSourcePosition& position, int code,
                       std::string_view error_text, std::string_view separator);

// "2027-01-02T09:30:00Z": UTC, to the second.
CString IsoTime(std::time_t when);
