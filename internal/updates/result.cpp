/*
 * Renders a Result as two-space indented JSON for the command line.
 */
#include "internal/updates/result.h"

namespace parvel::updates {

std::string ToIndentedJson(const Result& r) {
  base::JsonWriter w("  ");
  base::WriteJson(w, r);
  return std::move(w).Take();
}

}  // namespace parvel::updates
