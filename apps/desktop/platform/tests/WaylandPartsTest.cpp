// The pure parts of the Wayland desktop: telling the owner's input from our
// own in the compositor's idle clock, naming a process's application, the
// clipboard's offers, the startup-notification texts and the compositor's
// selection reports.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/linux/AppIdentity.hpp"
#include "platform/linux/IdleMonitor.hpp"
#include "platform/linux/RemoteDesktop.hpp"
#include "platform/linux/SessionClipboard.hpp"
#include "platform/linux/StartupActivation.hpp"

namespace qx::platform::wayland {
namespace {

// observe takes the times just before and just after a reading, and the idle seconds the
// compositor gave. It returns the owner's idle time, so an input that falls in a posted span must
// leave the owner's last input where it was.
TEST(OwnInputLedgerTest, OnlyInputOutsideOurOwnSpansIsTheOwners) {
  OwnInputLedger ledger;
  // The owner typed at 100; read at 110 (10 s idle).
  EXPECT_DOUBLE_EQ(ledger.observe(110.0, 110.0, 10.0), 10.0);
  // We post from 120.000 until 120.030; the compositor counts it.
  ledger.posted(120.0, 120.03);
  // The reading names an input at 121 - 0.98 = 120.02, inside our span, so the owner's last input
  // stays at 100 and the idle time is 121 - 100 = 21.
  EXPECT_DOUBLE_EQ(ledger.observe(121.0, 121.0, 0.98), 21.0) << "our key is not the owner's";
  // A reading whose answer took a while still lands in our span.
  EXPECT_DOUBLE_EQ(ledger.observe(125.0, 125.4, 4.98), 25.4);
  // The owner presses a key at 130.5, after our span.
  EXPECT_NEAR(ledger.observe(131.0, 131.0, 0.5), 0.5, 1e-9);
  // 140 - 9.5 is 130.5 again, the owner's own key press, and the idle time now grows from there.
  EXPECT_NEAR(ledger.observe(140.0, 140.0, 9.5), 9.5, 1e-9);
}

TEST(OwnInputLedgerTest, EdgesOfASpan) {
  struct Case {
    const char* name;
    double lastInput;  // what the reading names
    bool ours;
  };
  // The span is 50.00 to 50.02. An input 4 ms outside either end still counts as ours, to allow
  // for the compositor's rounding; one 30 ms after the end or 100 ms before the start is the
  // owner's.
  const Case cases[] = {
      {"inside", 50.01, true},
      {"at the start, rounded down by the compositor", 50.0 - 0.004, true},
      {"at the end, rounded up", 50.02 + 0.004, true},
      {"before the span", 49.9, false},
      {"just after the span", 50.05, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnInputLedger ledger;
    EXPECT_DOUBLE_EQ(ledger.observe(30.0, 30.0, 10.0), 10.0);  // the owner, at 20
    ledger.posted(50.0, 50.02);
    const double idle = ledger.observe(60.0, 60.0, 60.0 - c.lastInput);
    // When the input is ours, the owner's last one is still that at 20, so 60 - 20 = 40; otherwise
    // the compositor's own idle time comes back unchanged.
    EXPECT_NEAR(idle, c.ours ? 40.0 : 60.0 - c.lastInput, 1e-9);
  }
}

TEST(OwnInputLedgerTest, OurInputBeforeAnyReadingCountsFromItsStart) {
  OwnInputLedger ledger;
  ledger.posted(10.0, 10.01);
  // The only input the clock has seen is ours: the owner has been away at
  // least since we began, as far as the readings can tell.
  EXPECT_NEAR(ledger.observe(15.0, 15.0, 4.99), 5.0, 1e-9);
}

TEST(AppIdentityTest, TheApplicationOfALaunchUnit) {
  struct Case {
    const char* cgroup;
    std::optional<std::string> id;
  };
  // The id is taken from the unit's own name: a launcher part such as gnome- or flatpak- goes, and
  // so does the instance at the end, -4242 or @9f2. systemd writes a dash inside a name as \x2d,
  // which has to be turned back. A session scope is no application, and firefox has no dots, so
  // neither gives an id.
  const Case cases[] = {
      {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "app-gnome-com.meta.endo-4242.scope\n",
       "com.meta.endo"},
      {"0::/user.slice/user@1000.service/app.slice/app-flatpak-org.example.Chat-77.scope\n",
       "org.example.Chat"},
      {"0::/user.slice/user@1000.service/app.slice/app-com.example.App@9f2.service\n",
       "com.example.App"},
      {"0::/user.slice/user@1000.service/app.slice/app-gnome-com.example.my\\x2dapp-5.scope\n",
       "com.example.my-app"},
      {"0::/user.slice/user-1000.slice/session-3.scope\n", std::nullopt},
      {"0::/user.slice/user@1000.service/app.slice/app-gnome-firefox-12.scope\n", std::nullopt},
      {"0::/\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cgroup);
    EXPECT_EQ(unitApplicationId(c.cgroup), c.id);
  }
}

TEST(AppIdentityTest, TheEntryGLibLaunchedNamesOnlyThatProcess) {
  using namespace std::string_literals;
  // The entries are separated by NUL bytes, so the literals need the s suffix; as plain C strings
  // they would end at the first NUL.
  const std::string environment =
      "HOME=/home/o\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/com.meta.endo.desktop\0"
      "GIO_LAUNCHED_DESKTOP_FILE_PID=321\0"s;
  EXPECT_EQ(launchedEntryId(environment, 321), "com.meta.endo");
  EXPECT_EQ(launchedEntryId(environment, 322), std::nullopt) << "a child inherits the variables";
  // The process number matches here, but the file is no .desktop entry, so there is still no id.
  EXPECT_EQ(
      launchedEntryId("GIO_LAUNCHED_DESKTOP_FILE=/x/y.txt\0GIO_LAUNCHED_DESKTOP_FILE_PID=1\0"s, 1),
      std::nullopt);
  EXPECT_EQ(launchedEntryId("PATH=/bin\0"s, 1), std::nullopt);
}

TEST(AppIdentityTest, FlatpakInfoAndApplicationIdShapes) {
  EXPECT_EQ(flatpakApplicationId("[Application]\nname=org.example.Chat\nruntime=x\n"),
            "org.example.Chat");
  // The same name line under another group does not count.
  EXPECT_EQ(flatpakApplicationId("[Instance]\nname=org.example.Chat\n"), std::nullopt);
  // An id needs at least one dot and no empty part between dots. The slash is refused too, so an
  // id cannot carry a path.
  EXPECT_TRUE(applicationIdLike("com.meta.endo"));
  EXPECT_TRUE(applicationIdLike("org.example.my-app_2"));
  EXPECT_FALSE(applicationIdLike("firefox"));
  EXPECT_FALSE(applicationIdLike("com..meta"));
  EXPECT_FALSE(applicationIdLike(".com.meta"));
  EXPECT_FALSE(applicationIdLike("com.meta/../x"));
  EXPECT_FALSE(applicationIdLike(""));
}

TEST(SelectionOffersTest, TextFilesAndPrivateMarks) {
  const PasteboardItem text{{std::string(pasteboard::kString), "hello"},
                            {std::string(pasteboard::kConcealed), ""},
                            {std::string(pasteboard::kTransient), ""}};
  // One text is offered under several type names, since other programs ask for it by different
  // ones. The concealed mark also brings the password manager hint, whose value is the word
  // secret.
  const auto offers = selectionOffers({text});
  EXPECT_EQ(offers.at("text/plain;charset=utf-8"), "hello");
  EXPECT_EQ(offers.at("UTF8_STRING"), "hello");
  EXPECT_EQ(offers.at("TEXT"), "hello");
  EXPECT_EQ(offers.at(std::string(pasteboard::kConcealed)), "");
  EXPECT_EQ(offers.at(std::string(pasteboard::kTransient)), "");
  EXPECT_EQ(offers.at("x-kde-passwordManagerHint"), "secret");

  // Two items, one with an image besides its file. The file addresses of both are gathered into
  // one list, while the image keeps its own type.
  const auto files = selectionOffers({{{std::string(pasteboard::kFileUrl), "file:///a/b.txt"}},
                                      {{std::string(pasteboard::kFileUrl), "file:///a/c.pdf"},
                                       {"image/png", std::string("\x89PNG", 4)}}});
  // The two lists differ in their line ends: the URI list closes each address with CR LF, the last
  // included, while the copied-files form starts with the verb and has no line feed at its end.
  EXPECT_EQ(files.at("text/uri-list"), "file:///a/b.txt\r\nfile:///a/c.pdf\r\n");
  EXPECT_EQ(files.at("x-special/gnome-copied-files"), "copy\nfile:///a/b.txt\nfile:///a/c.pdf");
  EXPECT_EQ(files.at("image/png"), std::string("\x89PNG", 4));
  EXPECT_EQ(files.count("x-kde-passwordManagerHint"), 0u) << "nothing concealed";
  EXPECT_TRUE(selectionOffers({}).empty());

  EXPECT_TRUE(textType("text/plain;charset=utf-8"));
  EXPECT_TRUE(textType("STRING"));
  // A text/ prefix alone is not enough: a list of addresses is not text to paste.
  EXPECT_FALSE(textType("text/uri-list"));
}

TEST(StartupActivationTest, MessageValuesAndObjectPaths) {
  EXPECT_EQ(startupQuoted("com.meta.endo"), "\"com.meta.endo\"");
  // Quotes and backslashes inside the value each get a backslash before them, or the quoted value
  // would end early.
  EXPECT_EQ(startupQuoted("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
  EXPECT_EQ(applicationObjectPath("com.meta.endo"), "/com/meta/endo");
  // A D-Bus object path allows only letters, digits and underscores between its slashes, so the
  // dash becomes an underscore.
  EXPECT_EQ(applicationObjectPath("org.example.my-app"), "/org/example/my_app");
}

TEST(SelectionOwnerTest, BothAPIsReportsRead) {
  // mutter: the list inside a tuple, dashes in the keys.
  GVariantBuilder mutter;
  g_variant_builder_init(&mutter, G_VARIANT_TYPE("a{sv}"));
  const char* types[] = {"text/plain", "UTF8_STRING"};
  g_variant_builder_add(&mutter, "{sv}", "mime-types",
                        g_variant_new("(@as)", g_variant_new_strv(types, 2)));
  g_variant_builder_add(&mutter, "{sv}", "session-is-owner", g_variant_new_boolean(TRUE));
  // The builder returns a floating reference; sinking it makes the test its owner, which the unref
  // below balances.
  GVariant* fromMutter = g_variant_ref_sink(g_variant_builder_end(&mutter));
  const SelectionOwner a = selectionOwnerOf(fromMutter, "mime-types", "session-is-owner");
  EXPECT_EQ(a.mimeTypes, (std::vector<std::string>{"text/plain", "UTF8_STRING"}));
  EXPECT_TRUE(a.ours);
  g_variant_unref(fromMutter);

  // The portal: the list as it is, underscores.
  GVariantBuilder portal;
  g_variant_builder_init(&portal, G_VARIANT_TYPE("a{sv}"));
  // Only the first of the two types goes in, and no ownership key at all, so ours has to come out
  // false when the key is absent.
  g_variant_builder_add(&portal, "{sv}", "mime_types", g_variant_new_strv(types, 1));
  GVariant* fromPortal = g_variant_ref_sink(g_variant_builder_end(&portal));
  const SelectionOwner b = selectionOwnerOf(fromPortal, "mime_types", "session_is_owner");
  EXPECT_EQ(b.mimeTypes, (std::vector<std::string>{"text/plain"}));
  EXPECT_FALSE(b.ours);
  g_variant_unref(fromPortal);

  // Nobody owns it: an empty report.
  GVariant* empty = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  EXPECT_TRUE(selectionOwnerOf(empty, "mime-types", "session-is-owner").mimeTypes.empty());
  g_variant_unref(empty);
}

}  // namespace
}  // namespace qx::platform::wayland
