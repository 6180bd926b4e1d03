// The template tokenizer: reads one element at a time (a text run, a comment or a tag) from a
// CCharStream and hands it to the element model, which reads a tag's attributes itself when
// they are first asked for. It reads text into elements and nothing else: it does not look at
// nesting and knows no keywords. Every byte of the input ends up in an element, except an
// unterminated tag or comment at the end. No failure produces a message; a read that cannot
// complete leaves the element incomplete, which is how a reading loop learns where to stop.
#pragma once

#include "template/char_stream.h"
#include "template/template_element.h"

// Reads the next element of any kind. On a stream that has already failed the element is left
// exactly as it was.
CCharStream& ReadElement(CCharStream& stream, CTemplateElement& element);
// A text run up to (not including) the next "<" that opens a tag or a comment (one followed by
// a letter, "/" or "!"), or up to the end of the input; any other "<" belongs to the run.
// Incomplete when the run holds no byte.
void ReadText(CTemplateElement& element, CCharStream& stream);
// REQUIRES: the stream is at "<!".
void ReadComment(CTemplateElement& element, CCharStream& stream);
// REQUIRES: the stream is at "<".
void ReadTag(CTemplateElement& element, CCharStream& stream);
