/*
 * Compiles a signing-requirement text into an immutable expression tree and evaluates that tree
 * against a SigningInfo. Tokenize splits the text into words, quoted strings, H"..." hex constants
 * and punctuation, and ends the list with one kEnd token. Parser reads those tokens by recursive
 * descent and builds const Node values shared through shared_ptr. Eval walks the tree, and
 * "and"/"or" stop as soon as the result is known. CodeRequirement::Parse runs both stages and
 * keeps the original text beside the root, so copying a requirement shares the tree, and
 * evaluation only reads it.
 */
#include <cctype>
#include <vector>

#include "internal/platform/code_signing.h"

namespace parvel::platform {

// One node type serves every clause: kAnd and kOr use only children; kTeam, kIdentifier and
// kDigest use only value; kAnchor and kDeveloperId use neither.
struct CodeRequirement::Node {
  enum class Kind { kAnd, kOr, kAnchor, kTeam, kDeveloperId, kIdentifier, kDigest };
  Kind kind;
  std::string value;
  std::vector<std::shared_ptr<const Node>> children;
};

namespace {

using NodePtr = std::shared_ptr<const CodeRequirement::Node>;
using Kind = CodeRequirement::Node::Kind;

struct Token {
  // kEnd is always the last token, and no matcher ever consumes it, so the parser can read
  // t_[pos_] without checking bounds.
  enum class Type { kWord, kString, kHex, kPunct, kEnd } type;
  std::string text;
};

// A cdhash is 40 hexadecimal digits, that is, 20 bytes written out.
constexpr size_t kDigestDigits = 40;
// The certificate extension that marks a Developer ID Application.
constexpr std::string_view kDeveloperIdField = "field.1.2.840.113635.100.6.1.13";

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

base::Result<std::vector<Token>> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    // Only these four whitespace characters separate tokens; any other control character is a
    // syntax error.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
      out.push_back({Token::Type::kPunct, std::string(1, c)});
      ++i;
    } else if (c == 'H' && i + 1 < s.size() && s[i + 1] == '"') {
      // A hexadecimal constant, H"0a1b...", kept in lower case.
      const size_t close = s.find('"', i + 2);
      if (close == std::string_view::npos) return base::Fail(ErrRequirementSyntax);
      // H"" gives an empty hex token, which Primary then refuses through its length check.
      std::string text(s.substr(i + 2, close - i - 2));
      for (char& h : text) {
        if (!IsHexDigit(h)) return base::Fail(ErrRequirementSyntax);
        h = static_cast<char>(std::tolower(static_cast<unsigned char>(h)));
      }
      out.push_back({Token::Type::kHex, std::move(text)});
      i = close + 1;
    } else if (c == '"') {
      std::string text;
      ++i;
      for (;;) {
        if (i >= s.size()) return base::Fail(ErrRequirementSyntax);
        if (s[i] == '"') break;
        if (s[i] == '\\') {
          if (++i >= s.size()) return base::Fail(ErrRequirementSyntax);
        }
        text.push_back(s[i++]);
      }
      // Skips the closing quote.
      ++i;
      out.push_back({Token::Type::kString, std::move(text)});
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' ||
               c == '-') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '.' ||
                              s[j] == '_' || s[j] == '-')) {
        ++j;
      }
      out.push_back({Token::Type::kWord, std::string(s.substr(i, j - i))});
      i = j;
    } else {
      return base::Fail(ErrRequirementSyntax);
    }
  }
  out.push_back({Token::Type::kEnd, {}});
  return out;
}

// or := and ("or" and)* ; and := primary ("and" primary)* ;
// primary := "(" or ")" | "anchor" "apple" "generic"
//          | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//          | "certificate" "leaf" "[" FIELD "]" "exists"
//          | "identifier" STRING
//          | "cdhash" HEX          (HEX: H"<40 hexadecimal digits>")
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  base::Result<NodePtr> Parse() {
    PARVEL_ASSIGN_OR_RETURN(NodePtr node, Or());
    // Anything left after a complete expression, such as an extra ")" or a second clause without
    // "and" or "or", is a syntax error.
    if (t_[pos_].type != Token::Type::kEnd) return base::Fail(ErrRequirementSyntax);
    return node;
  }

 private:
  // A matcher consumes a token only when it matches; otherwise pos_ stays put so the caller can
  // try another alternative.
  bool Word(std::string_view w) {
    if (t_[pos_].type == Token::Type::kWord && t_[pos_].text == w) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Punct(char c) {
    // Punct tokens always hold exactly one character, so text[0] is that character.
    if (t_[pos_].type == Token::Type::kPunct && t_[pos_].text[0] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool String(std::string& out) { return Take(Token::Type::kString, out); }
  bool Hex(std::string& out) { return Take(Token::Type::kHex, out); }
  bool Take(Token::Type type, std::string& out) {
    if (t_[pos_].type != type) return false;
    out = t_[pos_++].text;
    return true;
  }

  // "or" is parsed over "and" terms, so "a and b or c" groups as (a and b) or c.
  base::Result<NodePtr> Or() { return Chain("or", Kind::kOr, &Parser::And); }
  base::Result<NodePtr> And() { return Chain("and", Kind::kAnd, &Parser::Primary); }

  // A single operand is returned as it is, so no one-child kAnd or kOr node is ever built.
  // Otherwise all operands go into one flat node: "a or b or c" becomes one kOr with three
  // children.
  base::Result<NodePtr> Chain(std::string_view op, Kind kind,
                              base::Result<NodePtr> (Parser::*next)()) {
    PARVEL_ASSIGN_OR_RETURN(NodePtr first, (this->*next)());
    if (t_[pos_].type != Token::Type::kWord || t_[pos_].text != op) return first;
    auto node = std::make_shared<CodeRequirement::Node>();
    node->kind = kind;
    node->children.push_back(std::move(first));
    while (Word(op)) {
      PARVEL_ASSIGN_OR_RETURN(NodePtr child, (this->*next)());
      node->children.push_back(std::move(child));
    }
    return node;
  }

  base::Result<NodePtr> Primary() {
    // This node is allocated up front but dropped for a parenthesized clause, whose inner tree is
    // returned directly.
    auto node = std::make_shared<CodeRequirement::Node>();
    if (Punct('(')) {
      PARVEL_ASSIGN_OR_RETURN(NodePtr inner, Or());
      if (!Punct(')')) return base::Fail(ErrRequirementSyntax);
      return inner;
    }
    if (Word("anchor")) {
      if (!Word("apple") || !Word("generic")) return base::Fail(ErrRequirementSyntax);
      node->kind = Kind::kAnchor;
      return node;
    }
    if (Word("certificate")) {
      if (!Word("leaf") || !Punct('[')) return base::Fail(ErrRequirementSyntax);
      // The Developer ID field is tried first; any other name inside the brackets must be exactly
      // "subject.OU", followed by "=" and a string.
      if (Word(kDeveloperIdField)) {
        if (!Punct(']') || !Word("exists")) return base::Fail(ErrRequirementSyntax);
        node->kind = Kind::kDeveloperId;
        return node;
      }
      if (!Word("subject.OU") || !Punct(']') || !Punct('=') || !String(node->value)) {
        return base::Fail(ErrRequirementSyntax);
      }
      node->kind = Kind::kTeam;
      return node;
    }
    if (Word("identifier")) {
      if (!String(node->value)) return base::Fail(ErrRequirementSyntax);
      node->kind = Kind::kIdentifier;
      return node;
    }
    if (Word("cdhash")) {
      // The hex token has already been lower-cased, so it can be compared with the lower-case
      // SigningInfo::digest however the requirement wrote its digits.
      if (!Hex(node->value) || node->value.size() != kDigestDigits) {
        return base::Fail(ErrRequirementSyntax);
      }
      node->kind = Kind::kDigest;
      return node;
    }
    return base::Fail(ErrRequirementSyntax);
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
};

// "and" stops at the first false child and "or" at the first true one. kTeam and kDeveloperId also
// require an anchored chain, while identifier and cdhash clauses hold on their own.
bool Eval(const CodeRequirement::Node& n, const SigningInfo& info) {
  switch (n.kind) {
    case Kind::kAnd:
      for (const auto& c : n.children) {
        if (!Eval(*c, info)) return false;
      }
      return true;
    case Kind::kOr:
      for (const auto& c : n.children) {
        if (Eval(*c, info)) return true;
      }
      return false;
    case Kind::kAnchor:
      return info.anchored;
    case Kind::kTeam:
      return info.anchored && info.team == n.value;
    case Kind::kDeveloperId:
      return info.anchored && info.developer_id;
    case Kind::kIdentifier:
      return info.identifier == n.value;
    case Kind::kDigest:
      return info.digest == n.value;
  }
  // Reached only for a value outside the Kind enumerators.
  return false;
}

}  // namespace

// Tokenizing fails at the first bad character and parsing at the first unexpected token. Either
// way the error is ErrRequirementSyntax, and no partial requirement is returned.
base::Result<CodeRequirement> CodeRequirement::Parse(std::string_view text) {
  PARVEL_ASSIGN_OR_RETURN(auto tokens, Tokenize(text));
  Parser parser(std::move(tokens));
  PARVEL_ASSIGN_OR_RETURN(NodePtr root, parser.Parse());
  CodeRequirement req;
  req.text_ = std::string(text);
  req.root_ = std::move(root);
  return req;
}

bool CodeRequirement::IsSatisfiedBy(const SigningInfo& info) const {
  // A default-constructed CodeRequirement has no root and is satisfied by nothing.
  return root_ && Eval(*root_, info);
}

}  // namespace parvel::platform
