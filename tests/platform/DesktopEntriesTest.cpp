/*
 * Checks how desktop entry files are located, parsed and turned into an application's name. Most
 * tests call static helpers on literal text, or on a map standing in for the environment: one
 * helper picks a key out of one group, one turns an id into candidate file names, and two read
 * folders and locale from variables. The last test builds an instance over two temporary data
 * folders, searches them in order, and writes one more file after a failed lookup to see that the
 * next lookup finds it.
 */
#include "platform/process/DesktopEntries.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>

#include "TempFolder.hpp"

namespace vantry {
namespace {

namespace fs = std::filesystem;

// Both groups carry Name and Name[de], so a parser that ignored group headers could return the
// action's text. There is a de_AT name beside the de one, and Serbian exists only with its @latin
// modifier, so each fallback step gives a different result.
constexpr const char* kViewer =
    "[Desktop Entry]\n"
    "Type=Application\n"
    "Name=Viewer\n"
    "Name[de]=Betrachter\n"
    "Name[de_AT]=Anschauer\n"
    "Name[sr@latin]=Pregledač\n"
    "GenericName=Image Viewer\n"
    "Exec=viewer %U\n"
    "\n"
    "[Desktop Action new-window]\n"
    "Name=New Window\n"
    "Name[de]=Neues Fenster\n";

TEST(DesktopEntriesTest, NamesFollowTheLocaleFallbacks) {
  struct Case {
    const char* locale;
    const char* expected;
  } cases[] = {
      {"de_AT.UTF-8", "Anschauer"}, {"de_DE.UTF-8", "Betrachter"}, {"de", "Betrachter"},
      {"sr_RS@latin", "Pregledač"}, {"fr_FR.UTF-8", "Viewer"},     {"C.UTF-8", "Viewer"},
      {"", "Viewer"},
  };
  // de_DE.UTF-8 loses its encoding, finds no Name[de_DE] and falls back to Name[de]. sr_RS@latin
  // drops the country but keeps the modifier and so meets Name[sr@latin]. French, C and an empty
  // locale end at the plain Name.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.locale);
    EXPECT_EQ(DesktopEntries::value(kViewer, "Desktop Entry", "Name", test.locale), test.expected);
  }
}

TEST(DesktopEntriesTest, KeyFileValuesComeFromTheirOwnGroupWithEscapesUndone) {
  EXPECT_EQ(DesktopEntries::value(kViewer, "Desktop Action new-window", "Name", "de"), "Neues Fenster");
  // A missing key and a missing group both give nullopt, not an empty string.
  EXPECT_EQ(DesktopEntries::value(kViewer, "Desktop Entry", "Icon"), std::nullopt);
  EXPECT_EQ(DesktopEntries::value(kViewer, "Other", "Name"), std::nullopt);
  EXPECT_EQ(DesktopEntries::value("[Desktop Entry]\r\nName = Two\\sWords\\\\ \r\n", "Desktop Entry", "Name"),
            "Two Words\\");
  // Comments and keys that merely start alike are not the key.
  EXPECT_EQ(DesktopEntries::value("[Desktop Entry]\n# Name=No\nNameX=No\nName=Yes\n", "Desktop Entry", "Name"),
            "Yes");
  const char* flatpakInfo =
      "[Application]\nname=org.videolan.VLC\nruntime=runtime/org.kde.Platform/x86_64/5.15\n\n"
      "[Instance]\napp-path=/var/lib/flatpak/app/org.videolan.VLC/x86_64/stable/abc/files\n";
  EXPECT_EQ(DesktopEntries::value(flatpakInfo, "Application", "name"), "org.videolan.VLC");
  EXPECT_EQ(DesktopEntries::value(flatpakInfo, "Instance", "app-path"),
            "/var/lib/flatpak/app/org.videolan.VLC/x86_64/stable/abc/files");
}

TEST(DesktopEntriesTest, DashesInAnIdMayStandForFolders) {
  EXPECT_EQ(DesktopEntries::relativePaths("org.example.Viewer"),
            (std::vector<std::string>{"org.example.Viewer.desktop"}));
  EXPECT_EQ(DesktopEntries::relativePaths("kde-okular"),
            (std::vector<std::string>{"kde-okular.desktop", "kde/okular.desktop"}));
  // Each dash either stays or becomes a slash, so two dashes give four candidates. The order is
  // part of the result: the unchanged name comes first and the one with both dashes replaced last.
  EXPECT_EQ(DesktopEntries::relativePaths("a-b-c"),
            (std::vector<std::string>{"a-b-c.desktop", "a/b-c.desktop", "a-b/c.desktop", "a/b/c.desktop"}));
  // No empty folder names.
  EXPECT_EQ(DesktopEntries::relativePaths("x-"), (std::vector<std::string>{"x-.desktop"}));
  // Replacing both dashes would give a//b.desktop, so only three of the four combinations remain.
  EXPECT_EQ(DesktopEntries::relativePaths("a--b"),
            (std::vector<std::string>{"a--b.desktop", "a/-b.desktop", "a-/b.desktop"}));
}

TEST(DesktopEntriesTest, EnvironmentGivesFoldersInPrecedenceOrderAndTheMessagesLocale) {
  std::map<std::string, std::string> vars;
  // Captures the map by reference, so each new assignment to vars below changes what the same
  // function reports. Unset is nullopt, which stays distinct from set but empty.
  DesktopEntries::Environment environment = [&](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  vars = {{"HOME", "/home/me"}};
  EXPECT_EQ(DesktopEntries::dataDirs(environment),
            (std::vector<std::string>{"/home/me/.local/share", "/usr/local/share", "/usr/share"}));
  // The list splits into /a, relative, an empty part and /b/. Only absolute folders stay, and the
  // trailing slash is kept as written.
  vars = {{"HOME", "/home/me"}, {"XDG_DATA_HOME", "/data"}, {"XDG_DATA_DIRS", "/a:relative::/b/"}};
  EXPECT_EQ(DesktopEntries::dataDirs(environment), (std::vector<std::string>{"/data", "/a", "/b/"}));

  vars = {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}};
  EXPECT_EQ(DesktopEntries::locale(environment), "de_DE.UTF-8");
  vars = {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}};
  EXPECT_EQ(DesktopEntries::locale(environment), "fr_FR.UTF-8");
  // An LC_ALL that is set but empty counts as unset, so the search goes on to LANG.
  vars = {{"LANG", "en_US.UTF-8"}, {"LC_ALL", ""}};
  EXPECT_EQ(DesktopEntries::locale(environment), "en_US.UTF-8");
}

TEST(DesktopEntriesTest, TheFirstDataFolderWithTheIdWins) {
  TempFolder temp;
  auto write = [&](const fs::path& relative, const std::string& text) {
    fs::create_directories((temp.path() / relative).parent_path());
    std::ofstream(temp.path() / relative) << text;
  };
  write("home/applications/org.example.Viewer.desktop", "[Desktop Entry]\nName=Mine\nName[de]=Meins\n");
  write("shared/applications/org.example.Viewer.desktop", "[Desktop Entry]\nName=Shared\n");
  write("shared/applications/kde/okular.desktop", "[Desktop Entry]\nName=Okular\n");
  write("shared/applications/nameless.desktop", "[Desktop Entry]\nType=Application\n");

  DesktopEntries entries({(temp.path() / "home").string(), (temp.path() / "shared").string()}, "de_DE.UTF-8");
  EXPECT_EQ(entries.find("org.example.Viewer"),
            (DesktopEntry{"Meins", (temp.path() / "home/applications/org.example.Viewer.desktop").string()}));
  // Neither folder has kde-okular.desktop, so this is found through the second candidate,
  // kde/okular.desktop.
  EXPECT_EQ(entries.find("kde-okular"),
            (DesktopEntry{"Okular", (temp.path() / "shared/applications/kde/okular.desktop").string()}));
  // An entry without a Name still counts as found, and the id serves as its name.
  EXPECT_EQ(entries.find("nameless")->name, "nameless");
  EXPECT_EQ(entries.find("org.example.Missing"), std::nullopt);
  EXPECT_EQ(entries.find("../home/applications/org.example.Viewer"), std::nullopt);

  // A miss is not remembered: an application installed later is found.
  write("shared/applications/org.example.Missing.desktop", "[Desktop Entry]\nName=Late\n");
  EXPECT_EQ(entries.find("org.example.Missing")->name, "Late");
}

}  // namespace
}  // namespace vantry
