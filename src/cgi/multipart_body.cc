#include "cgi/multipart_body.h"

#include <algorithm>

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerAscii(x) == LowerAscii(y);
         });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The characters a boundary may hold (a space, but not as its last one).
bool IsBoundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

CStatus Refused(const char* why) { return CStatus::Invalid(CString(why)); }

// One "name=value" or "name=\"value\"" parameter after a ";". The quoted form ends at the next
// quote: browsers write a quote in a name or file name as %22 and a backslash as itself (a
// Windows path), so no backslash escape is read.
struct CParameter {
  std::string_view name;
  std::string_view value;
};

// Reads the parameters of a header value after its first ";". False when one is malformed.
bool ReadParameters(std::string_view text, std::vector<CParameter>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == ';')) {
      ++pos;
    }
    if (pos >= text.size()) break;
    const std::size_t equals = text.find('=', pos);
    if (equals == std::string_view::npos) return false;
    const std::string_view name = Trim(text.substr(pos, equals - pos));
    if (name.empty() || name.find_first_of(" \t\";") != std::string_view::npos) return false;
    pos = equals + 1;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::string_view value;
    if (pos < text.size() && text[pos] == '"') {
      const std::size_t close = text.find('"', pos + 1);
      if (close == std::string_view::npos) return false;
      value = text.substr(pos + 1, close - pos - 1);
      pos = close + 1;
      while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
      if (pos < text.size() && text[pos] != ';') return false;
    } else {
      const std::size_t semicolon = std::min(text.find(';', pos), text.size());
      value = Trim(text.substr(pos, semicolon - pos));
      if (value.find('"') != std::string_view::npos) return false;
      pos = semicolon;
    }
    out.push_back({name, value});
  }
  return true;
}

// Reads one part's header block (without the empty line that ends it) into `part`.
CStatus ReadPartHeaders(std::string_view block, CMultipartPart& part) {
  bool have_disposition = false;
  bool have_type = false;
  bool have_name = false;
  std::size_t pos = 0;
  while (pos <= block.size()) {
    std::size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos) end = block.size();
    const std::string_view line = block.substr(pos, end - pos);
    pos = end + 2;
    // A CR or LF of its own could end the line for another reader, and a zero byte end a
    // name: a name or type that holds one could carry a header line into wherever it goes.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      return Refused("a part header holds a line break or a zero byte of its own");
    }
    if (line.empty()) return Refused("a part has an empty header line");
    if (line.front() == ' ' || line.front() == '\t') {
      return Refused("a part header is folded over two lines");
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        line.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
      return Refused("a part header line is not a header");
    }
    const std::string_view header = line.substr(0, colon);
    const std::string_view value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(header, "Content-Disposition")) {
      if (have_disposition) return Refused("a part has two Content-Disposition headers");
      have_disposition = true;
      const std::size_t semicolon = std::min(value.find(';'), value.size());
      if (!EqualsNoCase(Trim(value.substr(0, semicolon)), "form-data")) {
        return Refused("a part's Content-Disposition is not form-data");
      }
      std::vector<CParameter> parameters;
      if (!ReadParameters(value.substr(semicolon), parameters)) {
        return Refused("a part's Content-Disposition has a malformed parameter");
      }
      for (const CParameter& p : parameters) {
        if (EqualsNoCase(p.name, "name")) {
          if (have_name) return Refused("a part names its field twice");
          have_name = true;
          part.name.assign(p.value);
        } else if (EqualsNoCase(p.name, "filename")) {
          if (part.filename.has_value()) return Refused("a part names its file twice");
          part.filename.emplace(p.value);
        }
        // Other parameters (filename*, which browsers do not send) are not read.
      }
    } else if (EqualsNoCase(header, "Content-Type")) {
      if (have_type) return Refused("a part has two Content-Type headers");
      have_type = true;
      part.content_type.assign(value);
    }
    if (end == block.size()) break;
  }
  if (!have_disposition || !have_name) {
    return Refused("a part has no Content-Disposition form-data with a name");
  }
  return CStatus::Ok();
}

}  // namespace

bool IsMultipartFormData(std::string_view content_type) {
  content_type = Trim(content_type);
  const std::size_t semicolon = std::min(content_type.find(';'), content_type.size());
  return EqualsNoCase(Trim(content_type.substr(0, semicolon)), "multipart/form-data");
}

CStatus ReadMultipartBoundary(std::string_view content_type, std::string& boundary) {
  const std::size_t semicolon = content_type.find(';');
  std::vector<CParameter> parameters;
  if (semicolon == std::string_view::npos ||
      !ReadParameters(content_type.substr(semicolon), parameters)) {
    return Refused("the multipart body's Content-Type has no readable boundary");
  }
  bool found = false;
  for (const CParameter& p : parameters) {
    if (!EqualsNoCase(p.name, "boundary")) continue;
    if (found) return Refused("the multipart body's Content-Type names two boundaries");
    found = true;
    boundary.assign(p.value);
  }
  if (!found) return Refused("the multipart body's Content-Type has no boundary");
  if (boundary.empty() || boundary.size() > kMaxBoundaryBytes || boundary.back() == ' ' ||
      !std::all_of(boundary.begin(), boundary.end(), IsBoundaryChar)) {
    return Refused("the multipart body's boundary is empty, too long or holds other characters");
  }
  return CStatus::Ok();
}

CStatus ParseMultipartBody(std::string_view body, std::string_view boundary,
                           std::vector<CMultipartPart>& parts) {
  parts.clear();
  const std::string delimiter = "--" + std::string(boundary);
  const std::string line_delimiter = "\r\n" + delimiter;
  // The first boundary starts the body or a line of its own; what comes before it is ignored.
  std::size_t pos = 0;
  if (body.substr(0, delimiter.size()) != delimiter) {
    pos = body.find(line_delimiter);
    if (pos == std::string_view::npos) return Refused("the multipart body has no boundary");
    pos += 2;
  }
  for (;;) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") return CStatus::Ok();  // the closing boundary
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") {
      return Refused(pos >= body.size() ? "the multipart body ends without its closing boundary"
                                        : "a boundary line of the multipart body goes on");
    }
    pos += 2;
    if (body.substr(pos, 2) == "\r\n") return Refused("a part has no headers");
    // Searched only as far as a header block may reach, so a body without one costs no more
    // than that to refuse.
    const std::size_t end = body.substr(pos, kMaxPartHeaderBytes + 4).find("\r\n\r\n");
    if (end == std::string_view::npos) {
      return Refused(body.size() - pos > kMaxPartHeaderBytes
                         ? "a part's header block is larger than its limit"
                         : "the multipart body ends inside a part's headers");
    }
    CMultipartPart part;
    if (CStatus s = ReadPartHeaders(body.substr(pos, end), part); !s.IsOk()) return s;
    const std::size_t data_start = pos + end + 4;
    const std::size_t next = body.find(line_delimiter, data_start);
    if (next == std::string_view::npos) {
      return Refused("the multipart body ends without its closing boundary");
    }
    part.data = body.substr(data_start, next - data_start);
    parts.push_back(std::move(part));
    pos = next + 2;
  }
}
