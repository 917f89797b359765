// Two XML readers written apart from ours, expat and libxml2, as the judge
// of whether bytes are one well-formed XML document, and what in it a
// reader that reads no declarations cannot read.
#ifndef PARVEL_FUZZ_XML_JUDGE_H_
#define PARVEL_FUZZ_XML_JUDGE_H_

#include <optional>
#include <string>
#include <string_view>

namespace parvel::fuzz {

struct XmlJudgement {
  // Each reader's verdict: one well-formed document. Not reached (false)
  // once an internal subset is seen.
  bool expat = false;
  bool libxml2 = false;
  // The document type has an internal subset, whose declarations could
  // give entities and default attributes.
  bool internal_subset = false;
  // The version and the encoding its XML declaration names, when it has
  // one and names one.
  std::optional<std::string> version;
  std::optional<std::string> declared_encoding;
  // It refers to an entity other than XML's five, declared or not.
  bool other_entity = false;
};

// The judgement of a document (any encoding the readers detect; a UTF-8
// byte-order mark is skipped).
XmlJudgement JudgeXml(std::string_view document);

}  // namespace parvel::fuzz

#endif  // PARVEL_FUZZ_XML_JUDGE_H_
