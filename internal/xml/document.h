// The one way XML from outside is parsed: pugixml, minus the inputs it
// would read short.
//
// pugixml keeps its strings NUL-terminated, so a NUL character in a
// document ends whatever string holds it: text, an attribute value, or the
// document itself, whose rest is then never seen. A NUL is not allowed in
// XML, as a character or as a reference; other readers refuse such a
// document, and so does Load. Every string taken out of a tree it loaded
// (value(), name(), child_value(), as_string()) is therefore whole.
#ifndef PARVEL_INTERNAL_XML_DOCUMENT_H_
#define PARVEL_INTERNAL_XML_DOCUMENT_H_

#include <pugixml.hpp>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::xml {

inline const base::Error ErrNulCharacter("XML holds a NUL character");

// Parses bytes into doc as doc.load_buffer(bytes, options, encoding) does,
// but fails with ErrNulCharacter when the document holds a NUL character
// (in any encoding) or, where pugixml expands references (text and
// attribute values), a character reference that pugixml would read as
// U+0000: "&#0;", "&#x0;" and their spellings with more zeros, and a
// reference past U+10FFFF, which pugixml wraps around. Other parse
// failures carry pugixml's description and offset. After a failure doc
// holds nothing to be read.
base::Status Load(std::string_view bytes, unsigned options, pugi::xml_encoding encoding,
                  pugi::xml_document& doc);

}  // namespace parvel::xml

#endif  // PARVEL_INTERNAL_XML_DOCUMENT_H_
