/*
 * Checks that registering a link scheme writes a desktop entry for the program and names that
 * entry as the scheme's default in mimeapps.list. register_link_schemes is given no folder and its
 * output is looked for in the temporary tree, so each test that registers creates its TempTree
 * first. Successful registrations are compared as whole files, so a change in spacing, order or
 * blank lines fails them. The quoting test calls link_handler_entry instead, which returns the
 * entry's text.
 */
#include "shell/deep_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixtures/temp_tree.h"

namespace kestrine::shell {
namespace {

using testing::read_file;
using testing::TempTree;

// Only the program's path varies between tests. The identifier reappears in the expected file
// name, com.example.app-handler.desktop, and the scheme in the key x-scheme-handler/kestrine.
LinkRegistration registration(std::filesystem::path executable) {
  return {"Kestrine Manager", "com.example.app", std::move(executable), {"kestrine"}};
}

TEST(DeepLink, RegistersAHandlerEntryAndMakesItTheSchemesDefault) {
  TempTree tree;
  ASSERT_TRUE(register_link_schemes(registration("/opt/kestrine/kestrine-manager")));

  // %u, which a launcher replaces with the link, stands outside the quotes because the desktop
  // entry format does not allow field codes inside a quoted argument.
  EXPECT_EQ(read_file(tree.path("home/.local/share/applications/com.example.app-handler.desktop")),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Kestrine Manager\n"
            "Exec=\"/opt/kestrine/kestrine-manager\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/kestrine;\n");
  EXPECT_EQ(read_file(tree.path("home/.config/mimeapps.list")),
            "[Default Applications]\n"
            "x-scheme-handler/kestrine=com.example.app-handler.desktop;\n");
}

TEST(DeepLink, KeepsTheUsersOtherAssociationsAndReplacesAnOldDefault) {
  TempTree tree;
  // The old default has spaces around its '=', so a search for the exact text
  // "x-scheme-handler/kestrine=" would miss it and leave two defaults. The new line must take the
  // old one's place.
  tree.write("home/.config/mimeapps.list",
             "[Added Associations]\n"
             "text/plain=editor.desktop;\n"
             "\n"
             "[Default Applications]\n"
             "x-scheme-handler/http=browser.desktop\n"
             "x-scheme-handler/kestrine = other-program.desktop;\n"
             "\n"
             "[Removed Associations]\n"
             "image/png=viewer.desktop;\n");
  ASSERT_TRUE(register_link_schemes(registration("/opt/k/kestrine-manager")));
  EXPECT_EQ(read_file(tree.path("home/.config/mimeapps.list")),
            "[Added Associations]\n"
            "text/plain=editor.desktop;\n"
            "\n"
            "[Default Applications]\n"
            "x-scheme-handler/http=browser.desktop\n"
            "x-scheme-handler/kestrine=com.example.app-handler.desktop;\n"
            "\n"
            "[Removed Associations]\n"
            "image/png=viewer.desktop;\n");
}

TEST(DeepLink, AddsTheDefaultInsideAnExistingSectionAndIsStableWhenRunAgain) {
  TempTree tree;
  // Another section follows, so a line appended at the end of the file would land under Added
  // Associations. It has to go after the http entry and before the blank line.
  tree.write("home/.config/mimeapps.list",
             "[Default Applications]\n"
             "x-scheme-handler/http=browser.desktop\n"
             "\n"
             "[Added Associations]\n"
             "text/plain=editor.desktop;\n");
  const std::string expected =
      "[Default Applications]\n"
      "x-scheme-handler/http=browser.desktop\n"
      "x-scheme-handler/kestrine=com.example.app-handler.desktop;\n"
      "\n"
      "[Added Associations]\n"
      "text/plain=editor.desktop;\n";
  ASSERT_TRUE(register_link_schemes(registration("/opt/k/kestrine-manager")));
  EXPECT_EQ(read_file(tree.path("home/.config/mimeapps.list")), expected);
  // The second run meets the line written by the first and must leave the same bytes, not a
  // duplicate.
  ASSERT_TRUE(register_link_schemes(registration("/opt/k/kestrine-manager")));
  EXPECT_EQ(read_file(tree.path("home/.config/mimeapps.list")), expected);
}

TEST(DeepLink, AMimeappsListKeptElsewhereStaysLinkedAndPrivate) {
  TempTree tree;
  tree.write("dotfiles/mimeapps.list", "[Default Applications]\n");
  ::chmod(tree.path("dotfiles/mimeapps.list").c_str(), 0600);
  tree.make_dir("home/.config");
  // The system resolves the link text from home/.config, so two steps up lead to the tree's root,
  // where dotfiles lies.
  ASSERT_EQ(::symlink("../../dotfiles/mimeapps.list", tree.path("home/.config/mimeapps.list").c_str()), 0);

  ASSERT_TRUE(register_link_schemes(registration("/opt/k/kestrine-manager")));
  // Renaming a new file over the link itself would leave a regular file here and the old content
  // in dotfiles.
  EXPECT_TRUE(std::filesystem::is_symlink(tree.path("home/.config/mimeapps.list")));
  EXPECT_EQ(read_file(tree.path("dotfiles/mimeapps.list")),
            "[Default Applications]\n"
            "x-scheme-handler/kestrine=com.example.app-handler.desktop;\n");
  struct stat info{};
  ASSERT_EQ(::stat(tree.path("dotfiles/mimeapps.list").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(DeepLink, QuotesTheProgramPathForTheExecLine) {
  struct Case {
    std::string path;
    // Written as raw strings, so the backslashes are those of the entry: one backslash in the path
    // becomes two by quoting and four in the file, and $ becomes \\$.
    std::string exec;
  };
  // Reserved characters are escaped inside the quotes, and the key file's own backslash escape
  // doubles every backslash once more.
  const Case cases[] = {
      {"/home/a b/kestrine-manager", R"(Exec="/home/a b/kestrine-manager" %u)"},
      {"/opt/$HOME/`x`/\"q\"", R"(Exec="/opt/\\$HOME/\\`x\\`/\\"q\\"" %u)"},
      {"/opt/back\\slash/x", R"(Exec="/opt/back\\\\slash/x" %u)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto entry = link_handler_entry(registration(c.path));
    ASSERT_TRUE(entry);
    // The added newline pins the end of the line, so nothing may follow %u.
    EXPECT_NE(entry->find(c.exec + "\n"), std::string::npos) << *entry;
  }
}

TEST(DeepLink, RefusesAProgramPathNoEntryCanHold) {
  TempTree tree;
  // A newline would end the Exec line early and turn the rest of the path into a line of its own.
  EXPECT_EQ(register_link_schemes(registration("/opt/new\nline")).error().message,
            "The program's path contains a control character.");
  EXPECT_EQ(register_link_schemes(registration("/opt/\xff")).error().message,
            "The program's path is not valid UTF-8.");
  // '%' begins a field code in an Exec line; such a path is refused, not escaped.
  EXPECT_EQ(register_link_schemes(registration("/opt/100%/kestrine-manager")).error().message,
            "The program's path contains a '%' character.");
  EXPECT_FALSE(std::filesystem::exists(tree.path("home/.config/mimeapps.list")));
}

TEST(DeepLink, FailsWhenTheConfigFolderIsNoFolder) {
  TempTree tree;
  // A regular file in place of the folder makes the system report ENOTDIR, 20 on Linux, and its
  // text must reach the caller.
  tree.write("home/.config", "a file where the folder belongs");
  auto registered = register_link_schemes(registration("/opt/k/kestrine-manager"));
  ASSERT_FALSE(registered);
  EXPECT_EQ(registered.error().message, "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kestrine::shell
