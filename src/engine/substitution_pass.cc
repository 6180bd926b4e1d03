#include "engine/substitution_pass.h"

#include <utility>

#include "resources/resource_strings.h"
#include "substitution/field_substitution.h"
#include "template/template_element.h"

namespace {

// Form and cookie references of the attribute values resolved; column references stay for
// the renderer, which reads them row by row. In the text kind the renderer would use (a value
// put into a choose tag's text here is page text as much as one the renderer puts there),
// except a statement text: the engine quotes it when it substitutes the template's own query
// elements; here, before any statement runs, its values only need to stay data.
void SubstituteFormAndCookieFields(CTemplateElement& element, CRequest& request,
                                   CString& error_text) {
  int row_used = 0;  // only the renderer's passes look at it
  SubstituteAttributeValues(element, request, error_text, /*keep_column_refs=*/1,
                            kStatementTextAsAttribute, row_used);
}

}  // namespace

void RunSubstitutionPass(CTemplateDoc& document, CRequest& request, CTemplateDoc& output,
                         CString& error_text) {
  CTemplateElement element;
  while (document.NextElement(element)) {
    if (HasTag(request.Strings(), element, kResTagLoop)) {
      // A loop body is copied as it stands: the renderer substitutes it afresh on every pass
      // of the loop. The first loop end closes it, so a loop start inside is copied too.
      output.AppendElement(std::move(element));
      bool more = false;
      while ((more = document.NextElement(element)) &&
             !HasTag(request.Strings(), element, kResTagLoopEnd)) {
        output.AppendElement(std::move(element));
      }
      if (!more) return;
    }
    SubstituteFormAndCookieFields(element, request, error_text);
    output.AppendElement(std::move(element));
  }
}
