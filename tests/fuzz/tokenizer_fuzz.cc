// Loads arbitrary bytes as a template and checks what every caller relies on: the raw texts
// of the elements are exactly the start of the input, each element is of one kind, a tag's
// attributes (read when first asked for) are those read one by one from its text, and a tag
// rebuilt from its attributes, read back, carries no attribute it did not have.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "template/attribute_reader.h"
#include "template/char_stream.h"
#include "template/template_doc.h"
#include "template/tokenizer.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckElement(const CTemplateElement& element) {
  Check(element.IsComplete());
  const std::string_view text = element.GetText();
  Check(!text.empty() || element.GetTagName().IsEmpty());
  if (element.GetTagName().IsEmpty()) {
    Check(element.GetAttributes().empty() && !element.HasBraceAttributes());
    // Text holds no "<"; a comment begins with "<!".
    if (!text.empty() && text[0] == '<') {
      Check(text.size() >= 2 && text[1] == '!' && text.back() == '>');
    } else {
      Check(text.find('<') == std::string_view::npos);
    }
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
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const CTemplateDoc doc = CTemplateDoc::FromText(input);
  Check(doc.IsLoaded());
  std::size_t offset = 0;
  for (const CTemplateElement& element : doc.GetElements()) {
    const std::string_view text = element.GetText();
    Check(input.substr(offset, text.size()) == text);
    offset += text.size();
    CheckElement(element);
  }
  // Loading stopped at an element that could not be completed.
  CCharStream rest(input.substr(offset));
  CTemplateElement next;
  ReadElement(rest, next);
  Check(!next.IsComplete());
  return 0;
}
