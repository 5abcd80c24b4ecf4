#pragma once

#include <string_view>

#include "platform/Bundle.hpp"

namespace qx::platform {

// The bundle is the directory two levels above the executable when the
// executable is at <bundle>/Contents/MacOS/<name>; its Info.plist (XML or
// binary) is read with libplist, without following a final link, at most
// 1 MiB.
class LinuxBundle final : public Bundle {
 public:
  // The bundle of this process's own executable (/proc/self/exe).
  LinuxBundle();
  // The bundle of the executable at `executablePath`.
  explicit LinuxBundle(std::string_view executablePath);

  const std::optional<std::string>& path() const override { return path_; }
  const support::Json& information() const override { return information_; }

 private:
  void load(std::string_view executablePath);

  std::optional<std::string> path_;
  support::Json information_ = support::Json::object();
};

// The bundle directory of an executable at <bundle>/Contents/MacOS/<name>,
// or nothing for an executable elsewhere.
std::optional<std::string> bundleOfExecutable(std::string_view executablePath);

// <bundle>/Contents/Info.plist.
std::string informationPath(const std::string& bundle);

// The property list in `bytes` as JSON (see Bundle); nothing when the bytes
// are not a property list.
std::optional<support::Json> propertyListToJson(std::string_view bytes);

}  // namespace qx::platform
