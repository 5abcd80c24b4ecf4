#pragma once

// Reading one AT-SPI object through libatspi: the small calls shared by the
// backend parts that talk to the library themselves.

#include <atspi/atspi.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qx::platform::atspi {

// Drops a library reference at the end of its scope.
template <typename T>
struct Unref {
  T* object;
  ~Unref() {
    if (object) g_object_unref(object);
  }
};

// Frees a GError and reports whether there was one.
bool failed(GError*& error);

// A library string as ours (freed here); nothing for none.
std::optional<std::string> taken(gchar* text);

std::optional<AtspiRole> roleOf(AtspiAccessible* object);

// The state set's bits; nothing for an object that is gone.
std::optional<uint64_t> statesOf(AtspiAccessible* object);

// The object's name; nothing when it cannot be read.
std::optional<std::string> nameOf(AtspiAccessible* object);

}  // namespace qx::platform::atspi
