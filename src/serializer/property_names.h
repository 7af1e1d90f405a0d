// The property names that a kind of row object carries, in the order the object sets them: made
// once per batch (or per struct column) and shared, immutable, by every object of that shape, so
// the JavaScript side can make the property keys once per shape.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace morvex::serializer {

struct PropertyNames {
  std::vector<std::string> names;  // distinct

  bool operator==(const PropertyNames&) const = default;
};

using PropertyNamesPtr = std::shared_ptr<const PropertyNames>;

}  // namespace morvex::serializer
