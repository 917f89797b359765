// The one way XML from outside is parsed: the document is first checked
// against XML's grammar, then pugixml builds the tree.
//
// pugixml reads much that XML forbids and that conforming readers refuse: a
// NUL, which ends whatever string holds it (text, an attribute value, the
// document itself, whose rest is then never seen); characters XML excludes;
// a declaration or document type anywhere but at the start, text beside the
// root element; a bare "&", "<" in an attribute value, a repeated attribute,
// "--" inside a comment, "]]>" in text, names that are no XML names; and it
// leaves references to entities it does not know as text. Load refuses all
// of those, so that what it reads is what any other reader would, and every
// string taken out of a tree it loaded (value(), name(), child_value(),
// as_string()) is whole.
#ifndef PARVEL_INTERNAL_XML_DOCUMENT_H_
#define PARVEL_INTERNAL_XML_DOCUMENT_H_

#include <pugixml.hpp>
#include <string_view>

#include "internal/base/error.h"

namespace parvel::xml {

inline const base::Error ErrNulCharacter("XML holds a NUL character");
inline const base::Error ErrExcludedCharacter("XML holds a character that XML excludes");
inline const base::Error ErrNotOneDocument("not one XML document");
inline const base::Error ErrNotWellFormed("XML is not well-formed");
inline const base::Error ErrUnsupported("XML that this reader does not read");

// Parses bytes into doc as doc.load_buffer(bytes, options, encoding) does,
// whatever the options, only when they are one well-formed XML document.
//
// The encoding is the one given; encoding_auto takes UTF-32 or UTF-16 after
// their byte-order mark, and UTF-8 otherwise. Load fails
//   - with ErrNulCharacter when the document holds a NUL character, or a
//     character reference to U+0000 or past U+10FFFF ("&#0;", "&#x0000;",
//     "&#x110000;");
//   - with ErrExcludedCharacter when it holds, written or referred to, any
//     other character outside XML's Char production (a control other than
//     tab, line feed and carriage return, a surrogate, U+FFFE or U+FFFF), or
//     bytes that are no character of its encoding;
//   - with ErrNotOneDocument unless it is one document: an optional XML
//     declaration at its very start, at most one document type, before the
//     one root element, and beside that nothing but comments, processing
//     instructions and white space;
//   - with ErrUnsupported for what this reader does not read: a declared
//     encoding other than UTF-8 (its name compared without regard to case),
//     a document type with an internal subset, and a reference to any
//     entity but XML's five ("&amp;", "&lt;", "&gt;", "&quot;", "&apos;"),
//     whose declaration it would need;
//   - with ErrNotWellFormed for anything else XML's grammar refuses, its
//     text saying what and the offset where (in the document as UTF-8).
// After a failure doc holds nothing to be read.
base::Status Load(std::string_view bytes, unsigned options, pugi::xml_encoding encoding,
                  pugi::xml_document& doc);

}  // namespace parvel::xml

#endif  // PARVEL_INTERNAL_XML_DOCUMENT_H_
