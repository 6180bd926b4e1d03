#include "resources/resource_strings.h"

#include <array>

namespace {

constexpr std::array<int, 71> kReadOrder = [] {
  std::array<int, 71> order{};
  std::size_t n = 0;
  auto range = [&](int from, int to) {
    for (int i = from; i <= to; ++i) order[n++] = i;
  };
  range(1, 23);
  range(40, 40);
  range(26, 36);
  range(41, 43);
  range(37, 39);
  range(44, 47);
  range(48, 73);
  return order;
}();

// Add a name here, in number order and in its feature's block, and to the shipped modules.
constexpr COptionalResourceString kOptionalStrings[] = {
    // 100..119: the page's status, redirects, content types and escape modes.
    {kResAttrStatus, "STATUS"},
    {kResTagResponse, "RESPONSE"},
    {kResAttrContentType, "CONTENTTYPE"},
    {kResTagRedirect, "REDIRECT"},
    {kResAttrLocation, "LOCATION"},
    {kResAttrEscape, "ESCAPE"},
    // 120..139: cookie attributes and result sets allowed to be empty.
    {kResAttrEmptyOk, "EMPTY"},
    {kResAttrRowCount, "ROWCOUNT"},
    {kResAttrCookieMaxAge, "MAXAGE"},
    {kResAttrHttpOnly, "HTTPONLY"},
    {kResAttrSameSite, "SAMESITE"},
    {kResAttrCookieEncode, "ENCODE"},
    {kResAttrCookieDecode, "DECODE"},
    // 140..159: forms as browsers send them.
    {kResAttrFieldIndex, "INDEX"},
    {kResAttrFieldJoin, "JOIN"},
    {kResAttrKeepFile, "KEEPFILE"},
};

bool IsOptional(int id) {
  for (const COptionalResourceString& entry : OptionalResourceStrings()) {
    if (entry.id == id) return true;
  }
  return false;
}

const CResourceStringTable*& Current() {
  static const CResourceStringTable* current = &ProcessResourceStrings();
  return current;
}

// Where a text longer than `limit` bytes is cut: at the limit, or before a UTF-8 character
// that the limit would split, so that a cut text is never an invalid byte sequence on the
// page. Bytes that are not UTF-8 are cut at the limit.
std::size_t CutPoint(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  const auto is_continuation = [&text](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t start = limit;  // the first byte that does not fit
  while (start > 0 && limit - start < 3 && is_continuation(start)) --start;
  const unsigned char lead = static_cast<unsigned char>(text[start]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  const bool splits = start < limit && lead >= 0xC0 && start + length > limit;
  return splits ? start : limit;
}

}  // namespace

const int* ResourceReadOrder(int* count) {
  *count = static_cast<int>(kReadOrder.size());
  return kReadOrder.data();
}

std::span<const COptionalResourceString> OptionalResourceStrings() { return kOptionalStrings; }

int ResourceBufferBytes(int id) {
  if (id >= kResFirstOptionalId && id <= kResLastOptionalId) {
    return IsOptional(id) ? kResShortBytes : 0;
  }
  if (id < kResFirstId || id > kResLastId || id == 24 || id == 25) return 0;
  if ((id >= 26 && id <= 39) || (id >= 41 && id <= 45)) return kResLongBytes;
  return kResShortBytes;
}

const CString& CResourceStringTable::Get(int id) const {
  static const CString kEmpty;
  if (ResourceBufferBytes(id) == 0) return kEmpty;
  return strings_[static_cast<std::size_t>(id)];
}

void CResourceStringTable::Set(int id, std::string_view text) {
  const int bytes = ResourceBufferBytes(id);
  if (bytes == 0) return;
  const std::size_t limit = static_cast<std::size_t>(bytes - 1);
  // The module's strings end at their first NUL, as a C buffer would.
  text = text.substr(0, text.find('\0'));
  strings_[static_cast<std::size_t>(id)] = CString(text.substr(0, CutPoint(text, limit)));
}

void CResourceStringTable::Clear() {
  for (CString& s : strings_) s.Empty();
  for (const COptionalResourceString& entry : OptionalResourceStrings()) {
    strings_[static_cast<std::size_t>(entry.id)] = CString(entry.built_in);
  }
}

CResourceStringTable& ProcessResourceStrings() {
  static CResourceStringTable own;
  return own;
}

void UseResourceStrings(const CResourceStringTable& table) { Current() = &table; }

const CResourceStringTable& CurrentResourceStrings() { return *Current(); }

void ForgetResourceStrings(const CResourceStringTable& table) {
  if (Current() == &table) Current() = &ProcessResourceStrings();
}

const CString& GetResourceString(int id) { return Current()->Get(id); }

void SetResourceString(int id, std::string_view text) {
  ProcessResourceStrings().Set(id, text);
  Current() = &ProcessResourceStrings();
}

void ClearResourceStrings() {
  ProcessResourceStrings().Clear();
  Current() = &ProcessResourceStrings();
}
