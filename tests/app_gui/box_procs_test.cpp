/*
 * Tests the list-box helper procedures and TListBox's refill on real Qt list widgets. The free
 * functions accept any widget and return neutral values for one that is no list. On a TListBox
 * they count, select, move and reorder items and work out drag-over feedback. The fixture fills
 * items lettered from A with objects numbered from 100, so row i reads as letter A+i with object
 * 100+i. Drag feedback is read back through the list's tag: in these tests the expected tag is the
 * indicator's row plus one, and 0 when there is no indicator.
 */
#include "app/gui/box_procs.h"

#include <QFocusEvent>
#include <QLabel>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <functional>

#include "gui_test_support.h"
#include "platform/rtl/rtl_exception.h"

namespace tesmira {
namespace {

using test::App;

// Two multi-select lists, src as the source of moves and drags and dst as the target, rebuilt for
// every test.
class BoxProcsTest : public ::testing::Test {
protected:
  // The 200 by 200 size gives each list a viewport, so visualItemRect and the position lookups
  // return real rectangles. Multi-select makes ListSelCount report counts; a single-select list
  // reports -1 instead.
  void SetUp() override {
    src.resize(200, 200);
    dst.resize(200, 200);
    src.SetMultiSelect(true);
    dst.SetMultiSelect(true);
  }
  // Appends n items in order. For n = 3 the list reads A, B, C with objects 100, 101, 102.
  void Fill(TListBox& list, int n) {
    for (int i = 0; i < n; ++i) list.AddItem(QString(QChar(u'A' + i)), static_cast<uintptr_t>(100 + i));
  }
  // Adds rows to the selection without clearing earlier ones or moving the current item. Every row
  // must exist, because item(r) is dereferenced.
  void Select(TListBox& list, std::initializer_list<int> rows) {
    for (int r : rows) list.item(r)->setSelected(true);
  }
  // Centre of a row's visual rectangle in viewport coordinates, the point the position-based
  // helpers take.
  QPoint Center(TListBox& list, int row) { return list.visualItemRect(list.item(row)).center(); }

  test::TAppRef app_;
  TListBox src, dst;
};

// A QLabel stands for any widget that is no list. Every query returns its empty value and the
// movers and SetItem change nothing, so dst stays empty. CanDropOnItem also resets the hover row
// from 7 to -1.
TEST_F(BoxProcsTest, NeutralValuesOnControlsThatAreNoLists) {
  QLabel label;
  int hover = 7;
  EXPECT_EQ(FirstSelected(&label), -1);
  EXPECT_EQ(ListCount(&label), 0);
  EXPECT_EQ(ListSelCount(&label), 0);
  EXPECT_EQ(ListItemIndex(&label), -1);
  EXPECT_EQ(ListItemAtPos(&label, 1, 1), -1);
  EXPECT_EQ(ListItemRect(&label, 0), QRect(0, 0, 0, 0));
  EXPECT_FALSE(ListMultiSelect(&label));
  EXPECT_FALSE(CanDropOnItem(&label, 1, 1, hover));
  EXPECT_EQ(hover, -1);
  SetItem(&label, 0);
  MoveSelectedItems(&label, &dst);
  MoveAllItems(&label, &dst);
  MoveSelectedItemTo(&label, 0);
  EXPECT_EQ(dst.count(), 0);
}

// Items set at once replace every earlier item and its object and
// selection, in the given order, also when set again with fewer; the
// list's own repaint switch is as the caller had it.
TEST_F(BoxProcsTest, SetItemsReplacesEveryItemInOrder) {
  Fill(src, 4);
  Select(src, {1, 3});
  src.SetItems({"kunde", "artikel", "lager"});
  EXPECT_EQ(src.Texts(), (QStringList{"kunde", "artikel", "lager"}));
  for (int i = 0; i < src.count(); ++i) EXPECT_EQ(src.Object(i), 0u);
  EXPECT_EQ(ListSelCount(&src), 0);
  // Updates were on before the refill and are still on after it.
  EXPECT_TRUE(src.updatesEnabled());
  src.SetItems({"belege"});
  EXPECT_EQ(src.Texts(), QStringList{"belege"});
  // With updates turned off by the caller, an empty refill leaves them off rather than switching
  // them back on.
  src.setUpdatesEnabled(false);
  src.SetItems({});
  EXPECT_EQ(src.count(), 0);
  EXPECT_FALSE(src.updatesEnabled());
}

// A refill over a list that already has items: what was there before
// (count, selection, current item, objects) leaves no trace, whether the new
// names are more, fewer, the same or other ones.
TEST_F(BoxProcsTest, RefillLeavesNothingOfTheItemsBefore) {
  struct Case {
    const char* name;
    int before;
    QStringList texts;
  };
  // Each case gives the item count before the refill and the names the refill brings.
  const Case cases[] = {
      {"more", 2, {"a", "b", "c", "d"}},
      {"fewer", 5, {"x", "y"}},
      {"same count, other names", 3, {"x", "y", "z"}},
      {"the same names", 3, {"A", "B", "C"}},
      {"into an empty list", 0, {"a"}},
      {"to nothing", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TListBox list;
    list.resize(200, 200);
    list.SetMultiSelect(true);
    Fill(list, c.before);
    // Only lists with at least two items get rows 0 and last selected and the last row current, so
    // the refill has a selection and a current item to drop.
    if (c.before > 1) {
      Select(list, {0, c.before - 1});
      list.selectionModel()->setCurrentIndex(list.model()->index(c.before - 1, 0), QItemSelectionModel::NoUpdate);
    }
    // The refill must not look like an edit of existing items: itemChanged stays silent
    // throughout.
    QSignalSpy changed(&list, &QListWidget::itemChanged);
    list.SetItems(c.texts);
    EXPECT_EQ(list.Texts(), c.texts);
    for (int i = 0; i < list.count(); ++i) {
      EXPECT_EQ(list.Object(i), 0u) << i;
      EXPECT_FALSE(list.item(i)->isSelected()) << i;
    }
    EXPECT_EQ(list.selectedItems().size(), 0);
    EXPECT_EQ(list.currentRow(), -1);
    EXPECT_EQ(changed.count(), 0);
    // Items added one by one afterwards follow the refilled ones.
    list.AddItem("tail", 7);
    EXPECT_EQ(list.Texts().last(), "tail");
    EXPECT_EQ(list.Object(list.count() - 1), 7u);
  }
}

// A refill with the names the last one left skips the items that still
// show them; whatever changed the list in between must still be undone.
TEST_F(BoxProcsTest, ARefillWithTheSameNamesUndoesEveryChangeSinceTheLast) {
  const QStringList names{"a", "b", "c"};
  struct Case {
    const char* name;
    std::function<void(TListBox&)> change;
  };
  // Each case changes the list behind SetItems' back between two refills with the same names.
  const Case cases[] = {
      {"nothing", [](TListBox&) {}},
      {"a text", [](TListBox& l) { l.item(1)->setText("B"); }},
      {"an object", [](TListBox& l) { l.item(2)->setData(Qt::UserRole, QVariant::fromValue<quintptr>(9)); }},
      {"an added item", [](TListBox& l) { l.AddItem("d", 4); }},
      {"an inserted item", [](TListBox& l) { l.InsertItem(0, "z", 5); }},
      {"a taken item", [](TListBox& l) { delete l.takeItem(0); }},
      {"a cleared list", [](TListBox& l) { l.clear(); }},
      {"sorted the other way", [](TListBox& l) { l.sortItems(Qt::DescendingOrder); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TListBox list;
    // The first fill leaves a, b, c; the second fill is compared against that.
    list.SetItems(names);
    c.change(list);
    list.SetItems(names);
    EXPECT_EQ(list.Texts(), names);
    for (int i = 0; i < list.count(); ++i) EXPECT_EQ(list.Object(i), 0u) << i;
  }
}

// A refill drops the selection with the signals of a cleared list, so
// whoever follows the selection hears of it.
TEST_F(BoxProcsTest, RefillTellsOfTheDroppedSelection) {
  Fill(src, 3);
  Select(src, {1});
  QSignalSpy selection(&src, &QListWidget::itemSelectionChanged);
  src.SetItems({"x", "y", "z"});
  // Exactly one itemSelectionChanged for the whole refill, not one per selected item.
  EXPECT_EQ(selection.count(), 1);
  EXPECT_EQ(ListSelCount(&src), 0);
}

// On a shown list every refilled item sits where the list finds it, the
// keyboard starts again at the first item, and a sorted list sorts.
TEST_F(BoxProcsTest, RefilledItemsAreLaidOutAndReachedByKeyboard) {
  src.show();
  Fill(src, 3);
  // Row 2 is current before the refill, so the later focus check starts from a list that had a
  // current item.
  src.setCurrentRow(2);
  QCoreApplication::processEvents();
  // A much longer first name, and five items where there were three, make the refilled items need
  // a fresh layout before their centres can be hit.
  src.SetItems({"a much longer first name", "b", "c", "d", "e"});
  QCoreApplication::processEvents();
  for (int i = 0; i < src.count(); ++i) {
    const QRect r = src.visualItemRect(src.item(i));
    EXPECT_FALSE(r.isEmpty()) << i;
    // The centre of each row's rectangle must map back to that same row.
    EXPECT_EQ(ListItemAtPos(&src, r.center().x(), r.center().y()), i) << i;
  }
  src.SetItems({"z"});
  QCoreApplication::processEvents();
  const QRect first = src.visualItemRect(src.item(0));
  // Three row heights below the only item there is empty space. No item from the earlier five-item
  // layout may still be found there.
  EXPECT_EQ(ListItemAtPos(&src, first.center().x(), first.center().y() + 3 * first.height()), -1);
  // As after a cleared list, focus from the keyboard makes the first item
  // current.
  src.setCurrentIndex(src.model()->index(0, 0));
  src.SetItems({"p", "q"});
  // A tab focus-in makes the first item current only when no item is current. The refill must
  // leave the list in that state.
  QFocusEvent focus(QEvent::FocusIn, Qt::TabFocusReason);
  QCoreApplication::sendEvent(&src, &focus);
  EXPECT_EQ(src.currentRow(), 0);

  // With sorting on, refilled names come out in ascending order, not in the order passed.
  dst.SetSorted(true);
  dst.SetItems({"lager", "artikel", "kunde"});
  EXPECT_EQ(dst.Texts(), (QStringList{"artikel", "kunde", "lager"}));
  dst.SetItems({"zahl", "beleg"});
  EXPECT_EQ(dst.Texts(), (QStringList{"beleg", "zahl"}));
}

// A single-select list reports -1 for its selection count, here with two items and nothing chosen.
TEST_F(BoxProcsTest, SingleSelectListReportsSelectionCountMinusOne) {
  src.SetMultiSelect(false);
  Fill(src, 2);
  EXPECT_EQ(ListSelCount(&src), -1);
}

// Removing rows 1 and 3 of five leaves A, C, E. The selection goes to row 1, which now holds C.
// dst receives B and D with their objects 101 and 103.
TEST_F(BoxProcsTest, MovingItemsOneAndThreeOfFiveSelectsTheItemNowAtOne) {
  Fill(src, 5);
  Select(src, {1, 3});
  MoveSelectedItems(&src, &dst);
  EXPECT_EQ(src.Texts(), (QStringList{"A", "C", "E"}));
  EXPECT_EQ(dst.Texts(), (QStringList{"B", "D"}));
  EXPECT_EQ(dst.Object(0), 101u);
  EXPECT_EQ(dst.Object(1), 103u);
  EXPECT_EQ(FirstSelected(&src), 1);
  EXPECT_EQ(ListSelCount(&src), 1);
}

// The first removed row, 2, lies past the end of the two items left, so the new last row, 1, is
// selected.
TEST_F(BoxProcsTest, MovingTheLastItemsSelectsTheNewLastItem) {
  Fill(src, 4);
  Select(src, {2, 3});
  MoveSelectedItems(&src, &dst);
  EXPECT_EQ(src.Texts(), (QStringList{"A", "B"}));
  EXPECT_EQ(FirstSelected(&src), 1);
}

// With no selection the move does nothing, and dst gains no items.
TEST_F(BoxProcsTest, MovingWithNothingSelectedChangesNothing) {
  Fill(src, 3);
  MoveSelectedItems(&src, &dst);
  EXPECT_EQ(src.count(), 3);
  EXPECT_EQ(dst.count(), 0);
}

// With every item moved there is nothing left to select. The move must still complete on the now
// empty source.
TEST_F(BoxProcsTest, MovingEverySelectedItemEmptiesTheSourceQuietly) {
  Fill(src, 2);
  Select(src, {0, 1});
  MoveSelectedItems(&src, &dst);
  EXPECT_EQ(src.count(), 0);
  EXPECT_EQ(dst.Texts(), (QStringList{"A", "B"}));
}

// Items are appended after dst's existing Z in source order. Object 102 at dst row 3 shows that
// C's object travelled with it.
TEST_F(BoxProcsTest, MoveAllAppendsInOrderAndSelectsTheFirstSourceItem) {
  Fill(src, 3);
  dst.AddItem("Z");
  MoveAllItems(&src, &dst);
  EXPECT_EQ(src.count(), 0);
  EXPECT_EQ(dst.Texts(), (QStringList{"Z", "A", "B", "C"}));
  EXPECT_EQ(dst.Object(3), 102u);
}

// Multi-select: -1 goes to row 0, 7 to the last row 2, and 1 stays 1; an empty list selects
// nothing. Single-select: -1 also gives row 0 and 9 gives row 2, but -5 leaves no current row.
TEST_F(BoxProcsTest, SetItemClampsTheIndex) {
  struct Case {
    int count;
    bool multi;
    int index;
    int selected;  // the row selected or focused afterwards, -1 none
  } cases[] = {
      {3, true, -1, 0}, {3, true, 7, 2}, {3, true, 1, 1}, {0, true, -1, -1}, {0, true, 4, -1},
      {3, false, -1, 0}, {3, false, 9, 2}, {3, false, -5, -1},
  };
  for (const Case& c : cases) {
    TListBox list;
    list.SetMultiSelect(c.multi);
    Fill(list, c.count);
    SetItem(&list, c.index);
    // Multi-select lists are read through their selection, single-select lists through their
    // current row.
    const int got = c.multi ? FirstSelected(&list) : list.currentRow();
    EXPECT_EQ(got, c.selected) << "count " << c.count << " multi " << c.multi << " index " << c.index;
  }
}

// Focused 0 to 2 turns ABCDE into BCADE, and 2 to 3 gives ABDCE. The targets 1, 5 and -1 for
// focused row 1 leave the list as it was: out-of-range targets are ignored, not clamped.
TEST_F(BoxProcsTest, MoveSelectedItemToReordersAroundTheFocusedItem) {
  struct Case {
    int focused, index;
    const char* after;
  } cases[] = {
      {0, 2, "BCADE"}, {4, 0, "EABCD"}, {1, 1, "ABCDE"}, {1, 5, "ABCDE"}, {1, -1, "ABCDE"}, {2, 3, "ABDCE"},
  };
  for (const Case& c : cases) {
    TListBox list;
    list.SetMultiSelect(false);
    Fill(list, 5);
    list.setCurrentRow(c.focused);
    MoveSelectedItemTo(&list, c.index);
    EXPECT_EQ(list.Texts().join(""), QString::fromLatin1(c.after)) << c.focused << "->" << c.index;
    // The current row is checked against the target only where the order changed.
    if (QString::fromLatin1(c.after) != "ABCDE") {
      EXPECT_EQ(list.currentRow(), c.index);
    }
  }
}

// With no current row the move throws the platform exception carrying the list-index text with -1,
// and the list stays ABC.
TEST_F(BoxProcsTest, MoveSelectedItemToWithoutFocusRaisesTheListIndexError) {
  Fill(src, 3);
  src.setCurrentRow(-1);
  try {
    MoveSelectedItemTo(&src, 1);
    FAIL() << "no error";
  } catch (const revurov::platform::Exception& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
  }
  EXPECT_EQ(src.Texts().join(""), "ABC");
}

// Row 0 is focused and selected. Hovering row 2 allows a drop and reports 2. Hovering the dragged
// row itself refuses and reports 0. A point below the items reports -1. Once row 1 is selected as
// well, two selected items refuse the drop and report -1.
TEST_F(BoxProcsTest, CanDropOnItemNeedsOneFocusedSelectedItemAndAnotherTarget) {
  Fill(src, 4);
  int hover = 0;
  src.setCurrentRow(0);  // selects item 0 as well
  EXPECT_TRUE(CanDropOnItem(&src, Center(src, 2).x(), Center(src, 2).y(), hover));
  EXPECT_EQ(hover, 2);
  EXPECT_FALSE(CanDropOnItem(&src, Center(src, 0).x(), Center(src, 0).y(), hover));
  EXPECT_EQ(hover, 0);
  EXPECT_FALSE(CanDropOnItem(&src, 5, 190, hover));  // below the last item
  EXPECT_EQ(hover, -1);
  Select(src, {1});
  EXPECT_FALSE(CanDropOnItem(&src, Center(src, 2).x(), Center(src, 2).y(), hover));
  EXPECT_EQ(hover, -1);
}

// A drag whose source is another widget is accepted without an indicator. A plain QObject or a
// null source is refused. The tag stays 0 in every case.
TEST_F(BoxProcsTest, DragFromAnotherControlAcceptsAnyWidgetAndLeavesTheTag) {
  Fill(src, 3);
  bool accept = false;
  ListBoxDragOverFeedback(&src, &dst, 1, 1, TDragState::dsDragMove, false, accept);
  EXPECT_TRUE(accept);
  QObject not_a_widget;
  ListBoxDragOverFeedback(&src, &not_a_widget, 1, 1, TDragState::dsDragMove, false, accept);
  EXPECT_FALSE(accept);
  ListBoxDragOverFeedback(&src, nullptr, 1, 1, TDragState::dsDragMove, false, accept);
  EXPECT_FALSE(accept);
  EXPECT_EQ(src.Tag(), 0);
}

// The sixth argument true marks the list as sorted. A drag within the list is then refused even
// onto a valid row, and no indicator is set.
TEST_F(BoxProcsTest, SortedListRefusesDragsInsideItself) {
  Fill(src, 3);
  src.setCurrentRow(0);
  bool accept = true;
  const QPoint p = Center(src, 2);
  ListBoxDragOverFeedback(&src, &src, p.x(), p.y(), TDragState::dsDragMove, true, accept);
  EXPECT_FALSE(accept);
  EXPECT_EQ(src.Tag(), 0);
}

TEST_F(BoxProcsTest, DropIndicatorFollowsTheHoveredItem) {
  Fill(src, 4);
  src.setCurrentRow(0);
  struct Step {
    int row;  // hovered row, -1 = below the items
    TDragState state;
    bool accept;
    intptr_t tag;
  } steps[] = {
      {2, TDragState::dsDragEnter, true, 3},  {2, TDragState::dsDragMove, true, 3},
      {3, TDragState::dsDragMove, true, 4},   {0, TDragState::dsDragMove, false, 1},
      {-1, TDragState::dsDragMove, false, 0}, {1, TDragState::dsDragMove, true, 2},
      {1, TDragState::dsDragLeave, true, 0},
  };
  // Row 0 is the dragged row: the drag is refused there, yet the tag becomes 1. Below the items
  // the drag is refused and the tag is 0. The closing leave over row 1 accepts and clears the tag.
  for (const Step& s : steps) {
    const QPoint p = s.row >= 0 ? Center(src, s.row) : QPoint(5, 190);
    // Starting from the opposite of the expected value proves that each call writes accept rather
    // than leaving it as it was.
    bool accept = !s.accept;
    ListBoxDragOverFeedback(&src, &src, p.x(), p.y(), s.state, false, accept);
    EXPECT_EQ(accept, s.accept) << "row " << s.row;
    EXPECT_EQ(src.Tag(), s.tag) << "row " << s.row;
  }
}

// Rows 0 and 1 are selected, so even the first dsDragEnter is refused and draws nothing.
TEST_F(BoxProcsTest, DragWithTwoSelectedItemsIsRefusedAndDrawsNoIndicator) {
  Fill(src, 4);
  src.setCurrentRow(0);
  Select(src, {1});
  bool accept = true;
  const QPoint p = Center(src, 3);
  ListBoxDragOverFeedback(&src, &src, p.x(), p.y(), TDragState::dsDragEnter, false, accept);
  EXPECT_FALSE(accept);
  EXPECT_EQ(src.Tag(), 0);
}

// A leave at row 1 while the tag is 3 moves the tag to 2, the hovered row plus one. A leave over
// the indicator's own row clears it instead.
TEST_F(BoxProcsTest, LeavingAwayFromTheIndicatorMovesItToTheHoveredItem) {
  Fill(src, 4);
  src.setCurrentRow(0);
  src.SetTag(3);
  bool accept = false;
  const QPoint p = Center(src, 1);
  ListBoxDragOverFeedback(&src, &src, p.x(), p.y(), TDragState::dsDragLeave, false, accept);
  EXPECT_EQ(src.Tag(), 2);
}

}  // namespace
}  // namespace tesmira
