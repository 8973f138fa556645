/*
 * Helpers that drive TListBox controls through plain QWidget pointers. Each query casts with
 * qobject_cast and gives a neutral answer (0, -1, false or an empty rect) when the widget is not a
 * TListBox. On top of these sit the moves between two lists: the selected items or all items, each
 * carrying its text and object. There is also the in-place reorder of the current item, and a
 * drag-over check that decides whether a drop may land and records the hovered row in the list's
 * tag. The selected-item move suspends repainting through TUpdateGuard, and every move ends in
 * SetItem, which refocuses the list and picks a row clamped to the new count.
 */
#include "app/gui/box_procs.h"

#include <QVariant>
#include <optional>

#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"

namespace tesmira {

namespace {

// Yields nullptr for any widget that is not a TListBox, which is what lets every helper below
// accept an arbitrary widget.
TListBox* AsList(QWidget* control) { return qobject_cast<TListBox*>(control); }

// Repainting of a list is suspended for the life of the guard.
class TUpdateGuard {
public:
  // Remembers the previous update state instead of assuming it was on, so a guard nested inside
  // another one does not re-enable painting early.
  explicit TUpdateGuard(TListBox* list) : list_(list), was_(list->updatesEnabled()) {
    list_->setUpdatesEnabled(false);
  }
  ~TUpdateGuard() { list_->setUpdatesEnabled(was_); }
  // Copying is forbidden because two guards restoring the same list would undo each other's saved
  // state.
  TUpdateGuard(const TUpdateGuard&) = delete;
  TUpdateGuard& operator=(const TUpdateGuard&) = delete;

private:
  TListBox* list_;
  bool was_;
};

[[noreturn]] void ListIndexError(int index) {
  throw revurov::platform::Exception(
      revurov::platform::Format(u"List index out of bounds (%d)", {index}));
}

// Widgets that are not lists are ignored, so the drag feedback below may be called on any widget.
void SetTag(QWidget* control, intptr_t tag) {
  if (TListBox* list = AsList(control)) list->SetTag(tag);
}

}  // namespace

int ListCount(QWidget* control) {
  TListBox* list = AsList(control);
  return list ? list->count() : 0;
}

// An index outside 0..count-1 gives a null item and therefore false, with no exception.
bool ListSelected(QWidget* control, int index) {
  TListBox* list = AsList(control);
  if (!list) return false;
  QListWidgetItem* it = list->item(index);
  return it && it->isSelected();
}

void ListSetSelected(QWidget* control, int index, bool selected) {
  TListBox* list = AsList(control);
  if (!list) return;
  if (QListWidgetItem* it = list->item(index)) it->setSelected(selected);
}

int ListItemIndex(QWidget* control) {
  TListBox* list = AsList(control);
  return list ? list->currentRow() : -1;
}

void ListSetItemIndex(QWidget* control, int index) {
  if (TListBox* list = AsList(control)) list->setCurrentRow(index);
}

bool ListMultiSelect(QWidget* control) {
  TListBox* list = AsList(control);
  return list && list->MultiSelect();
}

// Returns -1 rather than a count for single-select lists, so callers must tell "not multi-select"
// apart from "nothing selected" (0).
int ListSelCount(QWidget* control) {
  TListBox* list = AsList(control);
  if (!list) return 0;
  if (!list->MultiSelect()) return -1;
  return static_cast<int>(list->selectedItems().size());
}

// The point is in the list's own coordinates; -1 means no item lies under it.
int ListItemAtPos(QWidget* control, int x, int y) {
  TListBox* list = AsList(control);
  if (!list) return -1;
  QListWidgetItem* it = list->itemAt(x, y);
  return it ? list->row(it) : -1;
}

// The zero rectangle stands for both a non-list widget and an index with no item.
QRect ListItemRect(QWidget* control, int index) {
  TListBox* list = AsList(control);
  if (!list || !list->item(index)) return QRect(0, 0, 0, 0);
  return list->visualItemRect(list->item(index));
}

intptr_t ListTag(QWidget* control) {
  TListBox* list = AsList(control);
  return list ? list->Tag() : 0;
}

// Linear scan from row 0, so the result is the lowest selected row, or -1 when nothing is selected
// or the widget is not a list.
int FirstSelected(QWidget* list) {
  const int n = ListCount(list);
  for (int i = 0; i < n; ++i) {
    if (ListSelected(list, i)) return i;
  }
  return -1;
}

// Focus is only requested when the list can actually take it, so a hidden or disabled list is
// never forced to grab focus.
void SetItem(QWidget* control, int index) {
  TListBox* list = AsList(control);
  if (!list) return;
  if (list->isEnabled() && list->isVisible() && list->focusPolicy() != Qt::NoFocus) list->setFocus();
  const int last = list->count() - 1;
  // −1 on an empty list must end up negative too, not on a missing item 0.
  if (index == -1) index = 0;
  // Clamps past-the-end requests to the last row, e.g. with 3 items an index of 7 becomes 2; this
  // is how the selection stays near the gap left after a move.
  if (index > last) index = last;
  if (index < 0) return;
  // In a multi-select list setCurrentRow would reset the selection, so the item is selected
  // directly and only the caret is moved.
  if (list->MultiSelect()) {
    list->item(index)->setSelected(true);
    // The caret follows the selected item so that the keyboard reorder
    // routines keep working on the item the user moved.
    list->selectionModel()->setCurrentIndex(list->model()->index(index, 0),
                                            QItemSelectionModel::NoUpdate);
  } else {
    list->setCurrentRow(index);
  }
}

// Nothing happens when the source has no selection; a non-list destination still removes the
// selected items from the source.
void MoveSelectedItems(QWidget* source, QWidget* destination) {
  const int first = FirstSelected(source);
  if (first == -1) return;
  TListBox* src = AsList(source);
  TListBox* dst = AsList(destination);
  {
    TUpdateGuard src_guard(src);
    std::optional<TUpdateGuard> dst_guard;
    // The destination is only guarded when it is a list, hence the optional.
    if (dst) dst_guard.emplace(dst);
    int i = 0;
    // i advances only past unselected rows because takeItem shifts later rows up; e.g. with rows 1
    // and 2 of 4 selected, row 1 is taken, the former row 2 becomes row 1 and is taken on the next
    // pass.
    while (i < src->count()) {
      if (src->item(i)->isSelected()) {
        if (dst) dst->AddItem(src->item(i)->text(), src->Object(i));
        delete src->takeItem(i);
      } else {
        ++i;
      }
    }
  }
  // The guards close before this call so the reselection is painted; the old first-selected
  // position is clamped by SetItem to what is left.
  SetItem(source, first);
}

void MoveAllItems(QWidget* source, QWidget* destination) {
  TListBox* src = AsList(source);
  if (!src) return;
  if (TListBox* dst = AsList(destination)) {
    // Items are copied in source order and appended to the destination, then the source is emptied
    // in one clear.
    for (int i = 0; i < src->count(); ++i) dst->AddItem(src->item(i)->text(), src->Object(i));
  }
  src->clear();
  // On the now empty source this only refocuses it, since SetItem returns for a negative clamped
  // index.
  SetItem(source, 0);
}

// Moves the current row, not the selection, to index; a target out of range or equal to the
// current row is ignored.
void MoveSelectedItemTo(QWidget* control, int index) {
  TListBox* list = AsList(control);
  if (!list) return;
  const int focused = list->currentRow();
  if (index < 0 || index >= list->count() || index == focused) return;
  // Reached only when there is no current row, which is reported as an index error with that
  // negative value.
  if (focused < 0) ListIndexError(focused);
  // Signals are blocked so the take/insert pair does not emit intermediate current-row changes;
  // the previous blocking state is restored afterwards.
  const bool blocked = list->blockSignals(true);
  QListWidgetItem* it = list->takeItem(focused);
  list->insertItem(index, it);
  list->blockSignals(blocked);
  SetItem(control, index);
}

// hover is reset first, so every false return leaves it at -1.
bool CanDropOnItem(QWidget* list, int x, int y, int& hover) {
  hover = -1;
  // A multi-select list can only reorder when exactly one item is selected; for single-select
  // lists ListSelCount would be -1, so the check is skipped.
  if (ListMultiSelect(list) && ListSelCount(list) != 1) return false;
  const int focused = ListItemIndex(list);
  if (focused < 0) return false;
  hover = ListItemAtPos(list, x, y);
  return hover >= 0 && hover != focused;
}

// Items coming from another widget are accepted from any widget source; a sorted list refuses
// reordering from itself because the position would not hold.
void ListBoxDragOverFeedback(QWidget* list, QObject* source, int x, int y, TDragState state,
                             bool sorted, bool& accept) {
  if (source != list) {
    accept = source != nullptr && source->isWidgetType();
    return;
  }
  if (sorted) {
    accept = false;
    return;
  }
  int hover = -1;
  accept = CanDropOnItem(list, x, y, hover);
  const intptr_t t = ListTag(list);
  // The tag holds the hovered row plus one, so 0 means no indicator; e.g. hovering row 2 stores 3,
  // and a later pass over row 2 sees 3 - 1 == 2 and changes nothing.
  if (t - 1 == hover && hover >= 0) {
    // Leaving the list while over the marked row clears the indicator; a leave anywhere else falls
    // through to the update below.
    if (state == TDragState::dsDragLeave) SetTag(list, 0);
    return;
  }
  // The indicator is painted from the tag, so erasing the old one and
  // drawing the new one is one change of the tag.
  SetTag(list, hover + 1);
}

}  // namespace tesmira
