// The template tokenizer. Reading is single-pass over the stream and never backs up by more
// than one byte. An element's bytes are taken as one view of the input and copied once into
// the element: NUL bytes are kept like any other byte, so the raw texts of a template's
// elements are exactly its bytes.
#include "template/tokenizer.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "template/attribute_reader.h"

namespace {

// The byte after a "<" decides whether it opens a tag (a letter or "/"), a comment ("!"), or
// neither: then it is text, as in "a < b" or "5 <= 6".
bool OpensTag(char c) { return IsLetter(c) || c == '/'; }
bool OpensMarkup(char c) { return OpensTag(c) || c == '!'; }

}  // namespace

CCharStream& ReadElement(CCharStream& stream, CTemplateElement& element) {
  if (stream.IsFailed()) return stream;
  char c = '\0';
  (void)stream.Look(c);  // at the end of the input the stream fails and `c` stays a NUL byte
  // Peek, not Look: a "<" that ends the input is text, and the stream must not fail before
  // that text is read.
  char next = '\0';
  const bool markup = c == '<' && stream.Peek(1, next) && OpensMarkup(next);
  if (!markup) {
    ReadText(element, stream);
  } else if (next == '!') {
    ReadComment(element, stream);
  } else {
    ReadTag(element, stream);
  }
  return stream;
}

void ReadText(CTemplateElement& element, CCharStream& stream) {
  element.Reset();
  const char* start = stream.Mark();
  // Reaching the end of the input ends the run without failing the stream: the text is
  // complete, and the next read learns of the end.
  char c;
  while (stream.TakeRunOrRest('<')) {
    if (stream.Peek(1, c) && OpensMarkup(c)) break;
    stream.Take(c);  // the "<" is text
  }
  const std::string_view text = stream.TakenSince(start);
  if (!text.empty()) element.AssignText(text);
}

void ReadComment(CTemplateElement& element, CCharStream& stream) {
  element.Reset();
  const char* start = stream.Mark();
  // The opener: at most four bytes, cut short by a line feed, so that "<!" and a line break
  // make an ordinary declaration.
  if (!stream.TakeChunk(4, '\n')) return;
  if (stream.TakenSince(start) != "<!--") {
    if (stream.TakeRun('>', true)) element.AssignText(stream.TakenSince(start));
    return;
  }
  // Hyphens are consumed in pairs: two followed by ">" close the comment, so after an odd run
  // of hyphens the ">" does not close it.
  char c = 0;
  for (;;) {
    if (!stream.TakeRun('-', true)) return;
    if (!stream.LookIs('-')) continue;
    stream.Take(c);
    if (!stream.LookIs('>')) continue;
    stream.Take(c);
    element.AssignText(stream.TakenSince(start));
    return;
  }
}

void ReadTag(CTemplateElement& element, CCharStream& stream) {
  element.Reset();
  const char* start = stream.Mark();
  // Quotes do not protect a ">": the tag ends at the first one.
  if (!stream.TakeRun('>', true)) return;
  const std::string_view raw = stream.TakenSince(start);
  if (raw.size() < 2 || raw[0] != '<' || !OpensTag(raw[1])) return;
  // A name beyond the element's limit (4 GiB) ends there; the rest is read as attributes.
  const std::size_t name_limit = std::min(raw.size(), 1 + CTemplateElement::kMaxTagNameBytes);
  std::size_t name_end = 2;
  while (name_end < name_limit && IsNameChar(raw[name_end])) ++name_end;
  element.AssignTag(raw, name_end - 1);
}
