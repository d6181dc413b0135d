// The class-server layer's own pieces: class id texts read from the
// registry, and the menu that records what a handler inserts.
#include <gtest/gtest.h>

#include "platform/com/com.h"
#include "platform/com/menu.h"

namespace {

// Checks two separate pieces: the conversion between class ids and their text, and the menu that
// keeps a record of inserted items. Ids are written in upper case but read in either case, and a
// refused text leaves the output as it was. The menu test inserts out of order and then reads the
// stored items back.
TEST(Guid, TextFormRoundTripsAndRefusesAnythingElse) {
  const GUID g = {0x0b114aba, 0x377a, 0x451d, {0x97, 0xa3, 0x06, 0x9b, 0xaf, 0x33, 0xb5, 0x51}};
  EXPECT_EQ(guid_to_string(g), "{0B114ABA-377A-451D-97A3-069BAF33B551}");
  GUID back{};
  ASSERT_TRUE(guid_from_string("{0b114aba-377a-451d-97a3-069baf33b551}", &back));
  EXPECT_EQ(back, g);
  // Wrong in turn: no braces, a digit short, a digit over, a space for a hyphen, a letter outside
  // hex, a plus sign, and no closing brace.
  for (const char* bad : {"", "0B114ABA-377A-451D-97A3-069BAF33B551", "{0B114ABA-377A-451D-97A3-069BAF33B55}",
                          "{0B114ABA-377A-451D-97A3-069BAF33B5511}", "{0B114ABA 377A-451D-97A3-069BAF33B551}",
                          "{0B114ABG-377A-451D-97A3-069BAF33B551}", "{+B114ABA-377A-451D-97A3-069BAF33B551}",
                          "{0B114ABA-377A-451D-97A3-069BAF33B551"}) {
    GUID out = g;
    EXPECT_FALSE(guid_from_string(bad, &out)) << bad;
    EXPECT_EQ(out, g) << bad;  // untouched
  }
}

TEST(Menu, RecordsItemsWhereTheyAreInserted) {
  HMENU menu = CreatePopupMenu();
  Bitmap picture{"/icons/102.svg", 16, 16};
  MENUITEMINFO item{};
  item.fMask = MIIM_FTYPE | MIIM_STRING | MIIM_ID | MIIM_STATE | MIIM_BITMAP;
  item.wID = 7;
  item.dwTypeData = "Second";
  item.hbmpItem = &picture;
  ASSERT_NE(InsertMenuItem(menu, 0, 1, &item), 0);
  MENUITEMINFO sep{};
  sep.fMask = MIIM_TYPE;
  sep.fType = MFT_SEPARATOR;
  // Position 0 pushes "Second" to index 1.
  ASSERT_NE(InsertMenuItem(menu, 0, 1, &sep), 0);  // before the first
  MENUITEMINFO last{};
  last.fMask = MIIM_STRING | MIIM_ID;
  last.wID = 9;
  last.dwTypeData = "Last";
  // With two items present, position 99 becomes index 2.
  ASSERT_NE(InsertMenuItem(menu, 99, 1, &last), 0);  // past the end: appended
  ASSERT_EQ(menu->items.size(), 3u);
  EXPECT_TRUE(menu->items[0].separator());
  EXPECT_EQ(menu->items[0].text, "");
  EXPECT_EQ(menu->items[1].text, "Second");
  EXPECT_EQ(menu->items[1].id, 7u);
  EXPECT_EQ(menu->items[1].bitmap, "/icons/102.svg");
  // Without MIIM_BITMAP in its mask the item has no picture.
  EXPECT_EQ(menu->items[2].bitmap, "");
  EXPECT_EQ(InsertMenuItem(nullptr, 0, 1, &item), 0);
  DestroyMenu(menu);
}

}  // namespace
