// The one way XML from outside is parsed: pugixml, minus the inputs it
// would read short or that are not XML at all.
//
// pugixml keeps its strings NUL-terminated, so a NUL character in a
// document ends whatever string holds it: text, an attribute value, or the
// document itself, whose rest is then never seen. A NUL is not allowed in
// XML, as a character or as a reference; other readers refuse such a
// document, and so does Load. Every string taken out of a tree it loaded
// (value(), name(), child_value(), as_string()) is therefore whole.
//
// pugixml also reads much that XML forbids, and that conforming readers
// refuse: a declaration or document type anywhere but at the start, text
// beside the root element, characters XML excludes. Load refuses those
// too, so that what it reads is what any other reader would.
#ifndef PARVEL_INTERNAL_XML_DOCUMENT_H_
#define PARVEL_INTERNAL_XML_DOCUMENT_H_

#include <pugixml.hpp>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::xml {

inline const base::Error ErrNulCharacter("XML holds a NUL character");
inline const base::Error ErrExcludedCharacter("XML holds a character that XML excludes");
inline const base::Error ErrNotOneDocument("not one XML document");

// Parses bytes into doc as doc.load_buffer(bytes, options, encoding) does,
// but fails
//   - with ErrNulCharacter when the document holds a NUL character (in any
//     encoding) or, where pugixml expands references (text and attribute
//     values), a character reference that pugixml would read as U+0000:
//     "&#0;", "&#x0;" and their spellings with more zeros, and a reference
//     past U+10FFFF, which pugixml wraps around;
//   - with ErrExcludedCharacter when it holds, written or (where pugixml
//     expands references) referred to, any other character outside XML's
//     Char production: a control other than tab, line feed and carriage
//     return, a surrogate, U+FFFE or U+FFFF; or bytes that are no character
//     of its encoding;
//   - with ErrNotOneDocument unless it is one document: an optional XML
//     declaration at its very start, at most one document type, before
//     the one root element, and beside that nothing but comments,
//     processing instructions and white space. This holds whatever the
//     options: parse_fragment only keeps what stands beside the root in
//     the tree.
// Other parse failures carry pugixml's description and offset. After a
// failure doc holds nothing to be read.
base::Status Load(std::string_view bytes, unsigned options, pugi::xml_encoding encoding,
                  pugi::xml_document& doc);

}  // namespace parvel::xml

#endif  // PARVEL_INTERNAL_XML_DOCUMENT_H_
