/*
 * Reads a bundle's Info.plist into a map of its top-level keys. Read loads at most 1 MiB without
 * following a link, then hands the text to Parse. Parse walks the element children of plist/dict
 * as key/value pairs and keeps only string values as text.
 */
#include "internal/platform/linux/info_plist.h"

#include <pugixml.hpp>

#include "internal/base/files.h"

namespace parvel::platform::linux_os {

base::Result<InfoPlist> InfoPlist::Read(const std::string& path) {
  // 1 << 20 bytes, that is 1 MiB.
  PARVEL_ASSIGN_OR_RETURN(std::string xml, base::ReadFileNoFollow(path, 1 << 20));
  auto plist = Parse(xml);
  if (!plist) return base::Fail(base::Wrap(plist.error(), path));
  return plist;
}

base::Result<InfoPlist> InfoPlist::Parse(std::string_view xml) {
  pugi::xml_document doc;
  // No entity expansion beyond XML's own; DOCTYPE is skipped, not fetched.
  const auto parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!parsed) return base::Fail(std::string("invalid property list: ") + parsed.description());
  const pugi::xml_node dict = doc.child("plist").child("dict");
  if (!dict) return base::Fail("invalid property list: no top-level dictionary");
  InfoPlist out;
  // Text and comment nodes between elements are skipped.
  for (pugi::xml_node node = dict.first_child(); node; node = node.next_sibling()) {
    if (node.type() != pugi::node_element) continue;
    if (std::string_view(node.name()) != "key") {
      return base::Fail("invalid property list: value without a key");
    }
    pugi::xml_node value = node.next_sibling();
    while (value && value.type() != pugi::node_element) value = value.next_sibling();
    if (!value) return base::Fail("invalid property list: key without a value");
    std::optional<std::string> text;
    // Other types store nullopt, so Has still sees the key; an empty <string/> gives "".
    if (std::string_view(value.name()) == "string") text = value.child_value();
    // For a duplicate key, the last value wins.
    out.values_.insert_or_assign(node.child_value(), std::move(text));
    // Resumes after the value, so a nested <dict>'s keys are never read as top-level keys.
    node = value;
  }
  return out;
}

std::optional<std::string> InfoPlist::String(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? std::nullopt : it->second;
}

std::optional<std::string> InfoPlistPathFor(std::string_view executable) {
  const std::string macos = base::ParentDir(executable);
  // Only a path of the form ".../Contents/MacOS/<name>" has a bundle.
  if (!macos.ends_with("/Contents/MacOS")) return std::nullopt;
  return base::JoinPath(base::ParentDir(macos), "Info.plist");
}

}  // namespace parvel::platform::linux_os
