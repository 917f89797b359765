// Code signing: who signed a piece of code, and whether it satisfies a
// requirement.
//
// A requirement is a text in the small language used by the service:
//
//   anchor apple generic
//   certificate leaf[subject.OU] = "TEAMID"
//   certificate leaf[field.1.2.840.113635.100.6.1.13] exists
//   identifier "com.example.id"
//   cdhash H"<40 hexadecimal digits>"
//
// combined with "and", "or" and parentheses ("and" binds tighter). On this
// platform "anchor apple generic" means: the signature chains to the pinned
// root key the CodeSigning was configured with, the "field" clause (the
// Developer ID Application marker) holds when that chain's team
// certificate states the usage of distributed applications, and "cdhash"
// names one signed build by its digest (SigningInfo::digest).
#ifndef PARVEL_INTERNAL_PLATFORM_CODE_SIGNING_H_
#define PARVEL_INTERNAL_PLATFORM_CODE_SIGNING_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/ipc.h"

namespace parvel::platform {

inline const base::Error ErrCodeNotSigned("code object is not signed at all");
inline const base::Error ErrCodeSignatureInvalid("code signature invalid");
inline const base::Error ErrRequirementSyntax("invalid requirement text");
inline const base::Error ErrPeerUnidentified("peer process cannot be identified");

// What a valid signature says about its code.
struct SigningInfo {
  std::string identifier;
  std::string team;
  // The signature chains to the pinned root.
  bool anchored = false;
  // The digest of this very build: 40 lower-case hexadecimal digits, the
  // first 20 bytes of the SHA-256 of its signed manifest. A byte copy keeps
  // it; code re-signed with any sealed file changed has another. Empty when
  // the signature names none.
  std::string digest;
  // The team certificate lets its key sign distributed applications.
  bool developer_id = false;
  bool operator==(const SigningInfo&) const = default;
};

class CodeRequirement {
 public:
  static base::Result<CodeRequirement> Parse(std::string_view text);
  bool IsSatisfiedBy(const SigningInfo& info) const;
  const std::string& Text() const { return text_; }

  struct Node;  // the parsed expression

 private:
  std::string text_;
  std::shared_ptr<const Node> root_;
};

// Implementations are thread-safe.
class CodeSigning {
 public:
  virtual ~CodeSigning() = default;
  // Checks the code at path (a bundle folder or a lone executable) on disk:
  // every sealed file is unchanged and the signature is valid.
  virtual base::Result<SigningInfo> CheckStaticCode(const std::string& path) = 0;
  // Identifies and checks the code running as the peer of a connection.
  virtual base::Result<SigningInfo> CheckPeer(const IpcPeer& peer) = 0;
};

}  // namespace parvel::platform

#endif  // PARVEL_INTERNAL_PLATFORM_CODE_SIGNING_H_
