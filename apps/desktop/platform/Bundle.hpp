#pragma once

// Stands for the program's main bundle: the application bundle directory it
// runs from and its information dictionary (Contents/Info.plist). Values
// keep their property-list kinds: booleans stay booleans, integers integers,
// strings strings, dictionaries objects, arrays arrays (dates and data read as
// strings), so a caller can tell the boolean true from the integer 1.
//
// The bundle is found from where the program's own executable is at run
// time, never from a path compiled in, so a copied bundle works. Read once;
// safe to use from any thread afterwards.

#include <optional>
#include <string>

#include "support/Json.hpp"

namespace qx::platform {

class Bundle {
 public:
  virtual ~Bundle() = default;

  // The bundle directory (".../Name.app"), or nothing when the program does
  // not run from a bundle.
  virtual const std::optional<std::string>& path() const = 0;

  // The information dictionary; an empty object when there is none or it
  // cannot be read.
  virtual const support::Json& information() const = 0;
};

}  // namespace qx::platform
