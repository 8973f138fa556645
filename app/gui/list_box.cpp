/*
 * Wraps a QListWidget so each item carries an unsigned object value under Qt::UserRole, and so
 * Qt's mouse, key and drag events come out as the list's own signals, several passing a value by
 * reference for handlers to change. An integer tag picks the item framed as drop indicator: SetTag
 * repaints the old and new item areas and paintEvent draws the frame over the normal items. Every
 * drag event goes through EmitDragOver, which records the last position and source for the leave
 * event.
 */
#include "app/gui/list_box.h"

#include <QDragEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QStyleOptionFocusRect>

namespace tesmira {

TListBox::TListBox(QWidget* parent) : QListWidget(parent) {
  setSelectionMode(QAbstractItemView::SingleSelection);
  // Drops are handled by the window's handlers; the list itself never moves
  // items on its own, so a drag only ever copies in Qt's sense.
  setDefaultDropAction(Qt::CopyAction);
  setDragDropMode(QAbstractItemView::NoDragDrop);
}

TListBox::~TListBox() = default;

// Tag k maps to row k - 1, so tag 0 or a tag past the last row is ignored; the area grows by a
// pixel on each side so the frame drawn on the item's edge is repainted too.
void TListBox::UpdateItemRect(intptr_t tag) {
  if (tag <= 0 || tag - 1 >= count()) return;
  viewport()->update(visualItemRect(item(static_cast<int>(tag - 1))).adjusted(-1, -1, 1, 1));
}

void TListBox::SetTag(intptr_t tag) {
  if (tag == tag_) return;
  // The old area is invalidated before the tag changes, so its frame is gone on the next paint; an
  // unchanged tag repaints nothing.
  UpdateItemRect(tag_);
  tag_ = tag;
  UpdateItemRect(tag_);
}

bool TListBox::MultiSelect() const {
  return selectionMode() == QAbstractItemView::ExtendedSelection ||
         selectionMode() == QAbstractItemView::MultiSelection;
}

void TListBox::SetMultiSelect(bool on) {
  // Signals from clearing are held back, and the earlier blocking state is restored rather than
  // switched off, so a caller that had blocked signals keeps them blocked.
  const bool blocked = blockSignals(true);
  clearSelection();
  setSelectionMode(on ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
  blockSignals(blocked);
}

void TListBox::AddItem(const QString& text, uintptr_t object) { InsertItem(count(), text, object); }

void TListBox::InsertItem(int index, const QString& text, uintptr_t object) {
  auto* it = new QListWidgetItem(text);
  it->setData(Qt::UserRole, QVariant::fromValue<quintptr>(object));
  insertItem(index, it);
}

void TListBox::SetItems(const QStringList& texts) {
  const bool enabled = updatesEnabled();
  setUpdatesEnabled(false);
  clear();
  addItems(texts);
  setUpdatesEnabled(enabled);
}

// An out-of-range index and an item added without an object, as by SetItems, both yield 0.
uintptr_t TListBox::Object(int index) const {
  const QListWidgetItem* it = item(index);
  return it ? it->data(Qt::UserRole).value<quintptr>() : 0;
}

QStringList TListBox::Texts() const {
  QStringList out;
  for (int i = 0; i < count(); ++i) out << item(i)->text();
  return out;
}

void TListBox::paintEvent(QPaintEvent* event) {
  // The dotted rectangle is shrunk by one pixel at right and bottom because a one-pixel pen
  // rectangle covers one pixel more than its QRect.
  QListWidget::paintEvent(event);
  if (tag_ <= 0 || tag_ - 1 >= count()) return;
  QPainter painter(viewport());
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.rect = visualItemRect(item(static_cast<int>(tag_ - 1)));
  option.backgroundColor = palette().color(QPalette::Base);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
  painter.setPen(QPen(palette().color(QPalette::Text), 1, Qt::DotLine));
  painter.drawRect(option.rect.adjusted(0, 0, -1, -1));
}

void TListBox::mousePressEvent(QMouseEvent* event) {
  QListWidget::mousePressEvent(event);
  if (event->button() == Qt::LeftButton) emit Click();
}

void TListBox::mouseDoubleClickEvent(QMouseEvent* event) {
  QListWidget::mouseDoubleClickEvent(event);
  if (event->button() == Qt::LeftButton) emit DblClick();
}

void TListBox::keyPressEvent(QKeyEvent* event) {
  int key = event->key();
  emit KeyDown(key, event->modifiers());
  // Only a change to 0 has effect here; the later steps read the key from the event again.
  if (key == 0) {
    event->accept();
    return;
  }
  QChar ch;
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    ch = QChar(13);
  } else if (!event->text().isEmpty()) {
    ch = event->text().at(0);
  }
  if (!ch.isNull()) {
    emit KeyPress(ch);
    // A KeyPress handler that nulls the character consumes the key before the list moves.
    if (ch.isNull()) {
      event->accept();
      return;
    }
  }
  // Row and selection are taken before the base handling, so keyboard navigation that moves either
  // is reported as a Click and a key that changes neither is not.
  const int row = currentRow();
  const auto selected = selectedItems();
  QListWidget::keyPressEvent(event);
  if (row != currentRow() || selected != selectedItems()) emit Click();
}

bool TListBox::EmitDragOver(QObject* source, QPoint pos, TDragState state) {
  // Kept for dragLeaveEvent, because a Qt leave event carries no position or source.
  last_drag_pos_ = pos;
  last_drag_source_ = source;
  bool accept = true;
  emit DragOver(source, pos.x(), pos.y(), state, accept);
  return accept;
}

void TListBox::dragEnterEvent(QDragEnterEvent* event) {
  // Enter is always taken so that move and leave events follow; whether a
  // drop is allowed is decided per position.
  EmitDragOver(event->source(), event->position().toPoint(), TDragState::dsDragEnter);
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void TListBox::dragMoveEvent(QDragMoveEvent* event) {
  const bool accept = EmitDragOver(event->source(), event->position().toPoint(), TDragState::dsDragMove);
  event->setDropAction(Qt::CopyAction);
  event->setAccepted(accept);
}

void TListBox::dragLeaveEvent(QDragLeaveEvent* event) {
  EmitDragOver(last_drag_source_, last_drag_pos_, TDragState::dsDragLeave);
  event->accept();
}

void TListBox::dropEvent(QDropEvent* event) {
  const QPoint pos = event->position().toPoint();
  // The list sees the leave before the drop, so the indicator is gone first.
  if (!EmitDragOver(event->source(), pos, TDragState::dsDragLeave)) {
    // A handler refusing at this final leave call rejects the drop, and DragDrop is not emitted.
    event->ignore();
    return;
  }
  event->setDropAction(Qt::CopyAction);
  event->accept();
  emit DragDrop(event->source(), pos.x(), pos.y());
}

Qt::DropActions TListBox::supportedDropActions() const { return Qt::CopyAction; }

}  // namespace tesmira
