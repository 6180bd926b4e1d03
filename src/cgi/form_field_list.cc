#include "cgi/form_field_list.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "cgi/url_decode.h"

namespace {

bool IsFieldSeparator(char c) { return c == '&' || c == ';'; }

}  // namespace

CFormFieldList::CFormFieldList(std::string_view text) {
  text = text.substr(0, std::min(text.find('\0'), kMaxFormTextBytes));
  text_.assign(text);
  Split();
}

CFormFieldList CFormFieldList::FromOwnedText(std::string text) {
  CFormFieldList list;
  list.text_ = std::move(text);
  const std::size_t zero = list.text_.find('\0');
  list.text_.resize(std::min({zero, list.text_.size(), kMaxFormTextBytes}));
  list.Split();
  return list;
}

CFormFieldList CFormFieldList::RefusedBody(std::uint64_t announced_bytes,
                                           std::uint64_t limit_bytes) {
  CFormFieldList list;
  list.refusal_ = Refusal::kTooLarge;
  list.announced_body_bytes_ = announced_bytes;
  list.body_limit_bytes_ = limit_bytes;
  return list;
}

CFormFieldList CFormFieldList::RefusedForm(Refusal refusal, CString reason) {
  CFormFieldList list;
  list.refusal_ = refusal;
  list.refusal_reason_ = std::move(reason);
  return list;
}

CFormFieldList CFormFieldList::FromFields(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& fields) {
  CFormFieldList list;
  const auto until_zero = [](std::string_view text) { return text.substr(0, text.find('\0')); };
  std::size_t bytes = 0;
  for (const auto& [name, value] : fields) bytes += name.size() + 1 + (value ? value->size() : 0);
  if (bytes > kMaxFormTextBytes) return list;  // beyond what a body may be: no fields
  list.text_.reserve(bytes);
  list.piece_ends_.reserve(fields.size());
  list.nameless_.reserve(fields.size());
  for (const auto& [name, value] : fields) {
    const std::string_view shown_name = until_zero(name);
    list.nameless_.push_back(shown_name.empty());
    if (!shown_name.empty()) {
      list.text_ += shown_name;
      if (value.has_value()) {
        list.text_ += '\0';
        list.text_ += until_zero(*value);
      }
    }
    list.piece_ends_.push_back(static_cast<std::uint32_t>(list.text_.size()));
  }
  list.slot_count_ = fields.size();
  list.Index();
  return list;
}

// Decodes text_ over itself. Slots are counted per separator but filled per piece, so adjacent
// or trailing separators leave the last slots empty. The writing position never passes the
// reading position: a piece's name and value decode to at most their own length, and the zero
// byte between them takes the place of the "=".
void CFormFieldList::Split() {
  const std::size_t length = text_.size();
  if (length == 0) {
    text_ = std::string();  // releases a taken buffer
    return;
  }
  std::size_t separators = 0;
  std::size_t pieces = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const bool separator = IsFieldSeparator(text_[i]);
    separators += separator ? 1 : 0;
    pieces += !separator && (i == 0 || IsFieldSeparator(text_[i - 1])) ? 1 : 0;
  }
  slot_count_ = separators + 1;
  // Reserved once: a vector that doubles as it goes would for a moment hold both its old and
  // its new array.
  piece_ends_.reserve(pieces);
  nameless_.reserve(pieces);

  char* const bytes = text_.data();
  std::size_t read = 0;
  std::size_t write = 0;
  while (read < length) {
    if (IsFieldSeparator(bytes[read])) {
      ++read;
      continue;
    }
    std::size_t end = read;
    while (end < length && !IsFieldSeparator(bytes[end])) ++end;
    // The separators are found before decoding, so an encoded "=" stays part of the name.
    const void* found = std::memchr(bytes + read, '=', end - read);
    const std::size_t equals =
        found == nullptr ? end : static_cast<std::size_t>(static_cast<const char*>(found) - bytes);
    const bool nameless = equals == read;  // the value is ignored as well
    if (!nameless) {
      write += UrlDecodeTo(bytes + write, bytes + read, equals - read);
      if (equals + 1 < end) {  // "name" and "name=" have no value
        bytes[write++] = '\0';
        write += UrlDecodeTo(bytes + write, bytes + equals + 1, end - equals - 1);
      }
    }
    piece_ends_.push_back(static_cast<std::uint32_t>(write));
    nameless_.push_back(nameless);
    read = end;
  }
  text_.resize(write);
  // A body of escapes or separators decodes to a fraction of itself: give the rest back.
  if (write < text_.capacity() / 2) text_.shrink_to_fit();
  Index();
}

// Pieces are entered last to first: a piece whose name is already in the table goes before the
// one there, so the table ends with each name's first piece and the chains run in text order.
void CFormFieldList::Index() {
  std::size_t named = 0;
  for (std::size_t k = 0; k < piece_ends_.size(); ++k) named += nameless_[k] ? 0 : 1;
  if (named == 0) return;
  std::size_t capacity = 2;
  while (capacity < 2 * named) capacity *= 2;
  buckets_.assign(capacity, 0);
  next_same_name_.assign(piece_ends_.size(), 0);
  const std::size_t mask = capacity - 1;
  for (std::size_t k = piece_ends_.size(); k-- > 0;) {
    if (nameless_[k]) continue;
    const std::string_view name = PieceName(k);
    std::size_t bucket = std::hash<std::string_view>{}(name)&mask;
    while (buckets_[bucket] != 0 && PieceName(buckets_[bucket] - 1) != name) {
      bucket = (bucket + 1) & mask;
    }
    if (buckets_[bucket] != 0) next_same_name_[k] = buckets_[bucket] - 1;
    buckets_[bucket] = static_cast<std::uint32_t>(k + 1);
  }
}

std::uint32_t CFormFieldList::FirstPiece(std::string_view name) const {
  if (buckets_.empty()) return kNoPiece;
  const std::size_t mask = buckets_.size() - 1;
  std::size_t bucket = std::hash<std::string_view>{}(name)&mask;
  while (buckets_[bucket] != 0) {
    const std::uint32_t k = buckets_[bucket] - 1;
    if (PieceName(k) == name) return k;
    bucket = (bucket + 1) & mask;
  }
  return kNoPiece;
}

std::optional<CString> CFormFieldList::Lookup(std::string_view name, bool& found) const {
  const std::optional<std::string_view> value = LookupView(name, found);
  if (!value.has_value()) return std::nullopt;
  return CString(*value);
}

std::optional<std::string_view> CFormFieldList::LookupView(std::string_view name,
                                                           bool& found) const {
  const std::uint32_t k = FirstPiece(name);
  if (k == kNoPiece) return std::nullopt;
  found = true;
  const std::string_view piece = Piece(k);
  if (piece.size() == name.size()) return std::nullopt;  // a field without a value
  return piece.substr(name.size() + 1);
}

std::vector<std::optional<CString>> CFormFieldList::LookupAll(std::string_view name) const {
  std::vector<std::optional<CString>> values;
  std::uint32_t k = FirstPiece(name);
  while (k != kNoPiece) {
    const std::string_view piece = Piece(k);
    if (piece.size() == name.size()) {
      values.emplace_back();
    } else {
      values.emplace_back(CString(piece.substr(name.size() + 1)));
    }
    k = next_same_name_[k] != 0 ? next_same_name_[k] : kNoPiece;
  }
  return values;
}

CNameValuePair CFormFieldList::At(std::size_t i) const {
  CNameValuePair pair;
  if (i >= piece_ends_.size() || nameless_[i]) return pair;
  const std::string_view piece = Piece(i);
  const std::size_t zero = piece.find('\0');
  pair.SetName(CString(piece.substr(0, zero)));
  if (zero != std::string_view::npos) pair.SetValue(CString(piece.substr(zero + 1)));
  return pair;
}
