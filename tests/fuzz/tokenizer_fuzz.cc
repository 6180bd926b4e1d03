// Loads arbitrary bytes as a template and checks what every caller relies on: the raw texts
// of the elements are exactly the input in the engine's form (its ESC bytes written as marks,
// which give back the input) but for an unterminated tag or comment at its end,
// each element's position names its first byte in the input,
// each element is of one kind, a tag's attributes (read when first asked for) are those read
// one by one from its text, and a tag rebuilt from its attributes, read back, carries no
// attribute it did not have.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "collections/inserted_text.h"
#include "template/attribute_reader.h"
#include "template/char_stream.h"
#include "template/template_doc.h"
#include "template/tokenizer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool OpensMarkup(char c) { return IsLetter(c) || c == '/' || c == '!'; }

// `following`: the input after the element.
void CheckElement(const CTemplateElement& element, std::string_view following) {
  Check(element.IsComplete());
  const std::string_view text = element.GetText();
  Check(!text.empty());
  if (element.GetTagName().IsEmpty()) {
    Check(element.GetAttributes().empty() && !element.HasBraceAttributes());
    if (text.starts_with("<!")) {
      Check(text.back() == '>');
      return;
    }
    // A text run: no "<" in it opens a tag or comment, and it ends where one does or where
    // the input ends.
    for (std::size_t i = text.find('<'); i != std::string_view::npos; i = text.find('<', i + 1)) {
      Check(i + 1 < text.size() ? !OpensMarkup(text[i + 1])
                                : following.empty() || !OpensMarkup(following[0]));
    }
    Check(following.empty() ||
          (following.size() >= 2 && following[0] == '<' && OpensMarkup(following[1])));
    return;
  }
  // A tag runs from its "<" to the first ">".
  Check(text[0] == '<' && text.find('>') == text.size() - 1);
  // Asked first, the flag is answered from a look at the raw text where it can be; a copy
  // taken then reads its own attributes.
  const bool brace_first = element.HasBraceAttributes();
  const CTemplateElement copy = element;
  bool any_brace = false;
  for (const CTagAttribute& attribute : element.GetAttributes()) {
    Check(attribute.HasName());
    any_brace = any_brace || attribute.HasBrace();
  }
  Check(element.HasBraceAttributes() == any_brace && brace_first == any_brace);

  // The attributes as ReadAttribute gives them from the text after the name, one by one.
  const CAttributeList& list = copy.GetAttributes();
  CCharStream attribute_text(text.substr(1 + element.GetTagNameView().size()));
  CTagAttribute direct;
  std::size_t count = 0;
  for (ReadAttribute(attribute_text, direct); direct.HasName();
       ReadAttribute(attribute_text, direct)) {
    Check(count < list.size());
    const CTagAttribute& lazy = list[count++];
    Check(lazy.GetName() == direct.GetName() && lazy.GetValue() == direct.GetValue() &&
          lazy.HasBrace() == direct.HasBrace());
  }
  Check(count == list.size() && list.size() == element.GetAttributes().size());

  CTemplateElement rebuilt = element;
  rebuilt.RebuildText();
  CCharStream stream(rebuilt.GetText().view());
  CTemplateElement reread;
  ReadElement(stream, reread);
  Check(reread.IsComplete());
  Check(reread.GetTagName() == element.GetTagName());
  const CAttributeList& before = element.GetAttributes();
  const CAttributeList& after = reread.GetAttributes();
  Check(after.size() <= before.size());
  for (std::size_t i = 0; i < after.size(); ++i) Check(after[i].GetName() == before[i].GetName());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const CString engine_form = EncodeOuterText(bytes);
  Check(UnmarkInsertedValues(engine_form).view() == bytes);
  const std::string_view input = engine_form.view();
  const CTemplateDoc doc = CTemplateDoc::FromText(bytes);
  Check(doc.IsLoaded());
  std::size_t offset = 0;
  for (const CTemplateElement& element : doc.GetElements()) {
    const std::string_view text = element.GetText();
    Check(input.substr(offset, text.size()) == text);
    // The position names the element's first byte in the input: lines counted at line feeds,
    // columns in the input's bytes (an ESC byte's two bytes of the engine's form are one).
    const std::string_view before = input.substr(0, offset);
    const std::size_t line_start =
        before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    const std::size_t line_bytes = UnmarkInsertedValues(before.substr(line_start)).Length();
    Check(element.GetPosition().line == 1 + std::count(before.begin(), before.end(), '\n'));
    Check(element.GetPosition().column == line_bytes + 1);
    offset += text.size();
    CheckElement(element, input.substr(offset));
  }
  // Nothing is lost but a tag or comment left unterminated at the end: a tag without its ">".
  const std::string_view rest = input.substr(offset);
  if (!rest.empty()) {
    Check(rest.size() >= 2 && rest[0] == '<' && OpensMarkup(rest[1]));
    if (rest[1] != '!') Check(rest.find('>') == std::string_view::npos);
  }
  CCharStream stream(rest);
  CTemplateElement next;
  ReadElement(stream, next);
  Check(!next.IsComplete());
  return 0;
}
