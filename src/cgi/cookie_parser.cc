#include "cgi/cookie_parser.h"

#include "collections/cstring.h"

void ParseCookieHeader(std::string_view header, CNameValueArray& cookies) {
  CString name;
  CString value;
  bool in_value = false;
  // Set once the current cookie outgrows a buffer; it is then skipped up to the next ";".
  bool overflowed = false;

  auto end_cookie = [&] {
    if (in_value && !overflowed) cookies.AddPair(name, value);
    name.Empty();
    value.Empty();
    in_value = false;
    overflowed = false;
  };

  for (const char c : header) {
    if (c == ';') {
      end_cookie();
    } else if (overflowed) {
      continue;
    } else if (!in_value && c == '=') {
      in_value = true;
    } else if (!in_value && c == ' ') {
      continue;  // the space after a ";" never starts a name
    } else {
      CString& buffer = in_value ? value : name;
      const std::size_t limit = in_value ? kMaxCookieValueBytes : kMaxCookieNameBytes;
      if (buffer.Length() == limit) {
        overflowed = true;
      } else {
        buffer += c;
      }
    }
  }
  end_cookie();
}
