/*
 * Checks how a bundle is recognised from its program's path and how its Info.plist is read. One
 * property list serves both tests: the first converts the text directly to JSON, the second writes
 * it into a temporary bundle and reads it back through LinuxBundle.
 */
#include "platform/linux/LinuxBundle.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/testing/TempDir.hpp"

namespace qx::platform {
namespace {

using support::Json;
using support::testing::TempDir;
using support::testing::writeFile;

// Holds booleans, integers, a real, strings, a nested dictionary and an array, so a conversion
// that flattens one kind into another shows up in the comparison.
constexpr const char* kInformation = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key><string>com.example.x</string>
	<key>QXTeamDesktopSending</key><true/>
	<key>QXTeamAccounts</key><false/>
	<key>QXTeamDesktopIdentityVersion</key><integer>1</integer>
	<key>Negative</key><integer>-2</integer>
	<key>Ratio</key><real>0.5</real>
	<key>QXTeamLocalRoute</key><dict><key>endpoint</key><string>http://127.0.0.1:8080</string></dict>
	<key>List</key><array><string>a</string><true/></array>
</dict>
</plist>
)";

TEST(LinuxBundle, InformationKeepsPropertyListKinds) {
  const auto information = propertyListToJson(kInformation);
  ASSERT_TRUE(information);
  EXPECT_EQ(*information, Json::parse(R"({"CFBundleIdentifier":"com.example.x",
      "QXTeamDesktopSending":true,"QXTeamAccounts":false,"QXTeamDesktopIdentityVersion":1,
      "Negative":-2,"Ratio":0.5,"QXTeamLocalRoute":{"endpoint":"http://127.0.0.1:8080"},
      "List":["a",true]})"));
  // Kinds are asked for directly as well, since number equality need not tell 1 from 1.0.
  EXPECT_TRUE((*information)["QXTeamDesktopSending"].is_boolean());
  EXPECT_TRUE((*information)["QXTeamDesktopIdentityVersion"].is_number_integer());
  // Unreadable input gives no value at all, which callers can tell from an empty dictionary.
  EXPECT_FALSE(propertyListToJson("not a property list"));
  EXPECT_FALSE(propertyListToJson(""));
}

TEST(LinuxBundle, FoundFromTheExecutablesPlace) {
  TempDir dir("bundle");
  std::filesystem::create_directories(dir.file("A.app/Contents/MacOS"));
  writeFile(dir.file("A.app/Contents/Info.plist"), kInformation);

  // The program file is never created: the bundle is worked out from the shape of the path, and
  // only Info.plist has to exist.
  const LinuxBundle inBundle(dir.file("A.app/Contents/MacOS/a"));
  EXPECT_EQ(inBundle.path(), dir.file("A.app"));
  EXPECT_EQ(inBundle.information()["CFBundleIdentifier"], "com.example.x");

  // In turn: no Contents/MacOS above the program, no program name, a program one directory too
  // deep, and nothing in front of Contents to be the bundle.
  for (const std::string& elsewhere :
       {dir.file("a"), dir.file("A.app/Contents/MacOS/"), dir.file("A.app/Contents/MacOS/x/y"),
        std::string("/Contents/MacOS/a")}) {
    const LinuxBundle outside(elsewhere);
    EXPECT_FALSE(outside.path()) << elsewhere;
    EXPECT_TRUE(outside.information().empty()) << elsewhere;
  }

  // A bundle whose Info.plist is a link has no dictionary.
  std::filesystem::create_directories(dir.file("B.app/Contents/MacOS"));
  // The link leads to a dictionary that reads well in A.app, so being a link is the only reason it
  // is ignored. The bundle's path is still found.
  std::filesystem::create_symlink(dir.file("A.app/Contents/Info.plist"),
                                  dir.file("B.app/Contents/Info.plist"));
  const LinuxBundle linked(dir.file("B.app/Contents/MacOS/b"));
  EXPECT_EQ(linked.path(), dir.file("B.app"));
  EXPECT_TRUE(linked.information().empty());
}

}  // namespace
}  // namespace qx::platform
