// The desktop entry's Exec value and the edits of mimeapps.list.
#include "urireg/desktop_entry.h"

#include <gtest/gtest.h>

namespace {

TEST(DesktopEntryExec, ProgramAndParametersFollowTheEntryRules) {
  struct Case {
    const char* program;
    const char* parameters;
    const char* exec;  // nullptr: refused
  };
  // Two layers of escaping meet in the rows with a dollar or a backslash. Inside quotes a dollar
  // is written \$, and the entry file's own string rules double that backslash, so the file holds
  // two backslashes before the dollar. A single backslash in the path becomes two by quoting and
  // four in the file. The C++ literals double each of these once more.
  const Case cases[] = {
      {"/opt/zv/Zelvora", "--protocolhandler=\"%1\"", "/opt/zv/Zelvora --protocolhandler=%u"},
      {"/opt/zv/Zelvora", "\"%1\"", "/opt/zv/Zelvora %u"},
      // Without "%1" the link comes last.
      {"/opt/zv/Zelvora", "", "/opt/zv/Zelvora %u"},
      {"/opt/zv/Zelvora", "--new-window", "/opt/zv/Zelvora --new-window %u"},
      // Blanks, quotes, dollars and percents are quoted or escaped.
      {"/opt/Zelvan Desktop/Zelvora", "--name=\"a b\" 50% \"%1\"",
       "\"/opt/Zelvan Desktop/Zelvora\" \"--name=a b\" 50%% %u"},
      {"/opt/a$b/Zelvora", "", "\"/opt/a\\\\$b/Zelvora\" %u"},
      {"/opt/a\\b/Zelvora", "", "\"/opt/a\\\\\\\\b/Zelvora\" %u"},
      // The link's code cannot stand inside quotes.
      {"/opt/zv/Zelvora", "\"--url=%1 now\"", nullptr},
      {"/opt/zv/Zelvora", "--a\n%1", nullptr},
      {"", "%1", nullptr},
  };
  for (const Case& c : cases) {
    std::string exec;
    const urireg::HRESULT hr = urireg::exec_line(c.program, c.parameters, &exec);
    // A refused row has no text to compare, so the result code is its whole check.
    if (!c.exec) {
      EXPECT_EQ(hr, urireg::E_INVALID_DATA) << c.program << " " << c.parameters;
      continue;
    }
    ASSERT_EQ(hr, urireg::S_OK) << c.parameters;
    EXPECT_EQ(exec, c.exec);
  }
}

// A scheme starts with a letter and goes on with letters, digits, "+", "-" or ".". The last bad
// name ends in a letter outside ASCII.
TEST(DesktopEntryExec, SchemeNames) {
  for (const char* ok : {"zv", "z", "web+zv", "a1.b-c"}) EXPECT_TRUE(urireg::scheme_ok(ok)) << ok;
  for (const char* bad : {"", "1zv", "z v", "zv:", "zv/x", "z\xC3\xA4"}) EXPECT_FALSE(urireg::scheme_ok(bad)) << bad;
}

// Removal does not undo the setting exactly. In the second row old.desktop loses its place as the
// default and does not get it back, while in the added associations it only moves behind the new
// entry and stays there.
TEST(MimeappsList, DefaultIsSetAndTakenBackLeavingTheRest) {
  const std::string id = "zelvan-P_1.0.0.0_neutral__x.desktop";
  const std::string mime = "x-scheme-handler/zv";
  struct Case {
    const char* name;
    std::string before, with, without;
  };
  const Case cases[] = {
      {"no file", "",
       "[Default Applications]\n" + mime + "=" + id + "\n\n[Added Associations]\n" + mime + "=" + id + ";\n", ""},
      {"other groups and lines stay",
       "# mine\n[Default Applications]\ntext/plain=ed.desktop\n" + mime + "=old.desktop\n\n[Added Associations]\n" +
           mime + "=old.desktop;\n[Removed Associations]\nimage/png=x.desktop;\n",
       "# mine\n[Default Applications]\ntext/plain=ed.desktop\n" + mime + "=" + id + "\n\n[Added Associations]\n" +
           mime + "=" + id + ";old.desktop;\n[Removed Associations]\nimage/png=x.desktop;\n",
       "# mine\n[Default Applications]\ntext/plain=ed.desktop\n\n[Added Associations]\n" + mime +
           "=old.desktop;\n[Removed Associations]\nimage/png=x.desktop;\n"},
      {"added at the end of its group", "[Default Applications]\ntext/plain=ed.desktop\n\n[Other]\nk=v\n",
       "[Default Applications]\ntext/plain=ed.desktop\n" + mime + "=" + id +
           "\n\n[Other]\nk=v\n\n[Added Associations]\n" + mime + "=" + id + ";\n",
       "[Default Applications]\ntext/plain=ed.desktop\n\n[Other]\nk=v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string with = urireg::mimeapps_with_default(c.before, mime, id);
    EXPECT_EQ(with, c.with);
    // Setting it twice changes nothing more.
    EXPECT_EQ(urireg::mimeapps_with_default(with, mime, id), with);
    // Starts from the edited text, not from before, so groups that the edit created have to vanish
    // again: the "no file" row ends as an empty text. In the check after the loop the item "x" +
    // id stays, because it merely ends in the id, and the list comes back with a closing
    // semicolon.
    EXPECT_EQ(urireg::mimeapps_without(with, id), c.without);
  }
  // Only whole list items naming the entry go.
  EXPECT_EQ(urireg::mimeapps_without("[Added Associations]\na/b=x" + id + ";" + id + ";y.desktop\n", id),
            "[Added Associations]\na/b=x" + id + ";y.desktop;\n");
}

}  // namespace
