#include "collections/html_escape.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// What each byte becomes, by byte value: its entity, padded to 8 bytes so it is copied in one
// move, or for every other byte nothing (length 0). A table rather than a switch: the scan is
// one load and test per byte.
struct CEntity {
  char text[8] = {};
  std::uint8_t length = 0;
};

using CEntityTable = std::array<CEntity, 256>;

constexpr CEntityTable MakeEntities(bool outer_text) {
  CEntityTable entities{};
  const auto set = [&](char c, std::string_view entity) {
    CEntity& e = entities[static_cast<unsigned char>(c)];
    for (std::size_t i = 0; i < entity.size(); ++i) e.text[i] = entity[i];
    e.length = static_cast<std::uint8_t>(entity.size());
  };
  set('&', "&amp;");
  set('<', "&lt;");
  set('>', "&gt;");
  set('"', "&quot;");
  if (outer_text) set('\x1B', "\x1B\x02");
  return entities;
}

constexpr CEntityTable kEntities = MakeEntities(false);
constexpr CEntityTable kOuterEntities = MakeEntities(true);

// One copy of the scan per table, each with its table's address fixed.
template <const CEntityTable& entities>
void AppendEscaped(std::string_view text, CString& out) {
  std::string& bytes = out.str();
  const char* const data = text.data();
  const std::size_t size = text.size();
  std::size_t i = 0;
  while (i < size && entities[static_cast<unsigned char>(data[i])].length == 0) ++i;
  bytes.append(data, i);  // most values hold none of the four: they go out in one piece
  if (i == size) return;
  // The rest is escaped through a buffer on the stack, appended when full and at the end: a
  // value with a few of the four then costs a few appends, not one per run between them.
  constexpr std::size_t kBufferBytes = 256;
  char buffer[kBufferBytes];
  std::size_t used = 0;
  for (; i < size; ++i) {
    if (used > kBufferBytes - sizeof(CEntity::text)) {
      bytes.append(buffer, used);
      used = 0;
    }
    const char c = data[i];
    const CEntity& entity = entities[static_cast<unsigned char>(c)];
    if (entity.length == 0) {
      buffer[used++] = c;
    } else {
      std::memcpy(buffer + used, entity.text, sizeof(entity.text));
      used += entity.length;
    }
  }
  bytes.append(buffer, used);
}

}  // namespace

CString HtmlEscape(std::string_view text) {
  CString out;
  AppendHtmlEscaped(text, out);
  return out;
}

void AppendHtmlEscaped(std::string_view text, CString& out) { AppendEscaped<kEntities>(text, out); }

void AppendHtmlEscapedOuterText(std::string_view text, CString& out) {
  AppendEscaped<kOuterEntities>(text, out);
}
