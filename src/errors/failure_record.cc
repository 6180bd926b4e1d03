// The failure record of the request being served and the server log line.
#include "errors/failure_record.h"

#include <cstdio>
#include <string>

#include "collections/html_escape.h"
#include "collections/inserted_text.h"

CFailureSettings ReadFailureSettings(const char* error_location, const char* error_log) {
  CFailureSettings settings;
  settings.show_locations = error_location != nullptr && std::string_view(error_location) == "yes";
  settings.append_log = error_log != nullptr && std::string_view(error_log) == "append";
  return settings;
}

void CFailureRecord::Reset(const CString& template_path, const CFailureSettings& settings) {
  template_path_ = template_path;
  settings_ = settings;
  current_ = CSourcePosition();
  notes_.clear();
}

CSourcePosition CFailureRecord::PlaceOf(const CTemplateElement& element) const {
  return element.GetPosition().IsKnown() ? element.GetPosition() : current_;
}

CString CFailureRecord::LocationPrefix(const CTemplateElement& element) const {
  const CSourcePosition place = PlaceOf(element);
  if (!settings_.show_locations || !place.IsKnown()) return CString();
  CString prefix = HtmlEscape(template_path_);
  prefix += ":";
  prefix += CString(std::to_string(place.line));
  prefix += ": ";
  return prefix;
}

void CFailureRecord::Note(const CTemplateElement& element, std::string_view text) {
  if (text.empty() || notes_.size() >= kMaxNotes) return;
  for (const CNote& note : notes_) {
    if (note.text.view() == text) return;
  }
  notes_.push_back(CNote{PlaceOf(element), CString(text)});
}

CSourcePosition CFailureRecord::FirstPositionIn(std::string_view shown) const {
  CSourcePosition first;
  std::size_t first_offset = std::string_view::npos;
  for (const CNote& note : notes_) {
    const std::size_t offset = shown.find(note.text.view());
    if (offset < first_offset) {
      first_offset = offset;
      first = note.position;
    }
  }
  return first;
}

CString IsoTime(std::time_t when) {
  std::tm parts{};
  gmtime_r(&when, &parts);
  char buffer[32];
  const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return CString(buffer, length);
}

namespace {

// The first message of an error text, as plain text on one line.
// `html`: the text is HTML (an error text), whose escaping is read back.
std::string LoggedText(std::string_view error_text, std::string_view separator, bool html) {
  const CString plain = UnmarkInsertedValues(error_text);
  std::string_view text = plain.view();
  // Empty parts of a joined text (a database failure's message has both separators even when
  // a part is empty) are skipped.
  if (!separator.empty()) {
    for (;;) {
      const std::size_t at = text.find(separator);
      if (at != 0 || text.empty()) {
        text = text.substr(0, at);
        break;
      }
      text.remove_prefix(separator.size());
    }
  }
  static constexpr struct {
    std::string_view reference;
    char byte;
  } kReferences[] = {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}};
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxLoggedTextBytes;) {
    bool read_back = false;
    if (html && text[i] == '&') {
      for (const auto& r : kReferences) {
        if (text.substr(i).starts_with(r.reference)) {
          out += r.byte;
          i += r.reference.size();
          read_back = true;
          break;
        }
      }
    }
    if (read_back) continue;
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    if (c < 0x20 || c == 0x7F || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() >= kMaxLoggedTextBytes) out += "...";
  return out;
}

}  // namespace

CString FormatFailureLine(std::time_t when, std::string_view template_path,
                          const CSourcePosition& position, int code, std::string_view error_text,
                          std::string_view separator) {
  std::string line = "tabloom: ";
  line += IsoTime(when).view();
  line += ' ';
  // The path is the web server's or the operator's, but shown safely all the same: a line
  // feed in a file name must not start a second log line.
  line += template_path.empty() ? std::string("-") : LoggedText(template_path, "", false);
  if (position.IsKnown()) {
    line += ':';
    line += std::to_string(position.line);
  }
  line += ": code ";
  line += std::to_string(code);
  line += ": ";
  line += LoggedText(error_text, separator, true);
  line += '\n';
  return CString(std::move(line));
}

void LogRequestFailure(std::string_view template_path, const CSourcePosition& position, int code,
                       std::string_view error_text, std::string_view separator) {
  const CString line =
      FormatFailureLine(std::time(nullptr), template_path, position, code, error_text, separator);
  // One write: a line of its own even when other processes share the stream.
  std::fwrite(line.data(), 1, line.Length(), stderr);
  std::fflush(stderr);
}
