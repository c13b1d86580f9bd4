/*
 * A two-level Qt item model over the browser client's clips. Root rows are clips at the same row
 * in the client, and child rows are their subclips. The row shape lives in FRows. An index's
 * internal pointer is null for a root and holds the parent root's node for a child, so parent()
 * and ClipOf need no search. Cells are read from the client under its lock. Reading the Name
 * column is also what asks for missing clip pages and subclips and queues expansions. The
 * IClipTree methods let other code add or remove rows and drive selection, focus and expansion
 * through the view given to SetView. BeginUpdate and EndUpdate hold back repaints. The delegate
 * draws the thumbnail and alpha cells from the picture roles.
 */
#include "lmClipTreeModel.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QScrollBar>
#include <QTreeView>
#include <algorithm>
#include <map>

#include "lmBrowserClient.h"

namespace {

// Row colours (red, green, blue).
const QColor RootEven(0xB4, 0xB4, 0xB4);
const QColor RootOdd(0xC2, 0xC2, 0xC2);
const QColor ExpandedEven(0xAE, 0xE0, 0xAE);
const QColor ExpandedOdd(0xA4, 0xC8, 0xA4);

// Holds the client lock for a cell's read.
class TClientLock {
 public:
  // Locks on construction and unlocks in the destructor, so every return out of the guarded scope
  // releases the client.
  explicit TClientLock(TVidarcBrowserClient& Client) : FClient(Client) { FClient.Lock(); }
  ~TClientLock() { FClient.UnLock(); }

 private:
  TVidarcBrowserClient& FClient;
};

}  // namespace

// Scales Image to fit Bounds with its aspect kept, then centres it. For example, 160x90 in a 78x40
// cell scales to 71x40 at x offset (78-71)/2 = 3. An empty image or an empty cell gives a null
// rect.
QRect FitImageRect(const QSize& Image, const QRect& Bounds) {
  if (Image.isEmpty() || Bounds.isEmpty()) return {};
  const QSize Size = Image.scaled(Bounds.size(), Qt::KeepAspectRatio);
  return QRect(Bounds.x() + (Bounds.width() - Size.width()) / 2,
               Bounds.y() + (Bounds.height() - Size.height()) / 2, Size.width(), Size.height());
}

TClipTreeModel::TClipTreeModel(TVidarcBrowserClient& Client, QObject* Parent)
    : QAbstractItemModel(Parent), FClient(Client) {}

TClipTreeModel::~TClipTreeModel() = default;

void TClipTreeModel::SetView(QTreeView* View) { FView = View; }

TClipNode* TClipTreeModel::NodeOf(const QModelIndex& Index) const {
  if (!Index.isValid()) return nullptr;
  auto& Rows = const_cast<TClipRowTree&>(FRows);
  if (Index.internalPointer() == nullptr) return Rows.RootNode(Index.row());
  return Rows.Child(static_cast<TClipNode*>(Index.internalPointer()), Index.row());
}

QModelIndex TClipTreeModel::IndexOf(TClipNode* Node, int Column) const {
  if (Node == nullptr) return {};
  auto& Rows = const_cast<TClipRowTree&>(FRows);
  TClipNode* Parent = Rows.Parent(Node);
  return createIndex(Rows.Index(Node), Column, Parent);
}

// A root reads the client's clip at its row. A child reads the root's row from its node, then that
// clip's subclip at its own row. It gives null while either is not loaded.
TClipItem* TClipTreeModel::ClipOf(const QModelIndex& Index) const {
  if (!Index.isValid()) return nullptr;
  if (Index.internalPointer() == nullptr) return FClient.GetClip(Index.row());
  auto& Rows = const_cast<TClipRowTree&>(FRows);
  TClipItem* Clip = FClient.GetClip(Rows.Index(static_cast<TClipNode*>(Index.internalPointer())));
  return Clip ? Clip->SubClip(Index.row()) : nullptr;
}

QModelIndex TClipTreeModel::index(int Row, int Column, const QModelIndex& Parent) const {
  // A child index is only made under a root index, whose internal pointer is null, so the tree
  // never goes deeper than two levels.
  if (Row < 0 || Column < 0 || Column >= ClipColumnCount) return {};
  if (!Parent.isValid())
    return Row < const_cast<TClipRowTree&>(FRows).RootCount() ? createIndex(Row, Column, nullptr)
                                                              : QModelIndex();
  if (Parent.internalPointer() != nullptr) return {};
  TClipNode* Node = FRows.ExistingRootNode(Parent.row());
  auto& Rows = const_cast<TClipRowTree&>(FRows);
  if (Node == nullptr || Row >= Rows.ChildCount(Node)) return {};
  return createIndex(Row, Column, Node);
}

QModelIndex TClipTreeModel::parent(const QModelIndex& Child) const {
  if (!Child.isValid() || Child.internalPointer() == nullptr) return {};
  auto& Rows = const_cast<TClipRowTree&>(FRows);
  // The parent is always a root at column 0, found from the node held in the child.
  return createIndex(Rows.Index(static_cast<TClipNode*>(Child.internalPointer())), 0, nullptr);
}

int TClipTreeModel::rowCount(const QModelIndex& Parent) const {
  if (!Parent.isValid()) return const_cast<TClipRowTree&>(FRows).RootCount();
  // Only column 0 of a root row has children; subclips and other columns report none.
  if (Parent.internalPointer() != nullptr || Parent.column() != 0) return 0;
  TClipNode* Node = FRows.ExistingRootNode(Parent.row());
  return Node ? const_cast<TClipRowTree&>(FRows).ChildCount(Node) : 0;
}

int TClipTreeModel::columnCount(const QModelIndex&) const { return ClipColumnCount; }

bool TClipTreeModel::hasChildren(const QModelIndex& Parent) const {
  if (!Parent.isValid()) return const_cast<TClipRowTree&>(FRows).RootCount() > 0;
  if (Parent.internalPointer() != nullptr || Parent.column() != 0) return false;
  TClipNode* Node = FRows.ExistingRootNode(Parent.row());
  auto& Rows = const_cast<TClipRowTree&>(FRows);
  // The HasChildren flag alone makes the view show an expand arrow before any subclip rows exist.
  return Node != nullptr && (Rows.HasChildren(Node) || Rows.ChildCount(Node) > 0);
}

Qt::ItemFlags TClipTreeModel::flags(const QModelIndex& Index) const {
  if (!Index.isValid()) return Qt::NoItemFlags;
  Qt::ItemFlags Flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
  // Lets the view skip child queries for subclip rows.
  if (Index.internalPointer() != nullptr) Flags |= Qt::ItemNeverHasChildren;
  return Flags;
}

QVariant TClipTreeModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
  if (Orientation != Qt::Horizontal) return {};
  if (Role == Qt::DisplayRole) return QString::fromUtf8(ClipColumnHeader(Section));
  return {};
}

// Root rows alternate grey shades and turn green while expanded. A child continues the alternation
// from its root as (root + child + 1) % 2. Under root 0, child 0 gets ExpandedOdd and child 1 gets
// ExpandedEven.
QColor TClipTreeModel::RowColour(const QModelIndex& Index) const {
  if (Index.internalPointer() == nullptr) {
    const bool Even = Index.row() % 2 == 0;
    const bool Expanded = FView != nullptr && FView->isExpanded(Index.siblingAtColumn(0));
    if (Expanded) return Even ? ExpandedEven : ExpandedOdd;
    return Even ? RootEven : RootOdd;
  }
  const QModelIndex Root = Index.parent();
  return (Root.row() + Index.row() + 1) % 2 == 0 ? ExpandedEven : ExpandedOdd;
}

// A loaded root may queue an expansion. A root with no clip yet asks for a page starting at its
// row unless that row was already requested. A child with no subclip yet asks for the parent's
// subclips when the parent has more than one.
void TClipTreeModel::RequestMissing(const QModelIndex& Index, TClipItem* Clip) const {
  if (Index.internalPointer() == nullptr) {
    if (Clip != nullptr) {
      // Matching subclips are shown at once while criteria are set.
      const bool All = FAllSubClips && FAllSubClips();
      // When all subclips are shown, a clip needs more than one subclip to be wanted. Otherwise it
      // needs at least one search match.
      const bool Wanted = (All && Clip->FSubClipCount > 1) || (!All && Clip->FSearchSubClipCount > 0);
      if (Wanted && Clip->SubClipCountLoaded() == 0 && !Clip->FSubClipsRequested && FHasSearchCriteria &&
          FHasSearchCriteria() && FView != nullptr && !FView->isExpanded(Index.siblingAtColumn(0))) {
        // Queued, so the view is expanded after this const data() call returns rather than while
        // the view is still asking for cells.
        QMetaObject::invokeMethod(const_cast<TClipTreeModel*>(this), "ExpandWanted", Qt::QueuedConnection,
                                  Q_ARG(int, Index.row()));
      }
      return;
    }
    TClipCache& Cache = FClient.Cache();
    // The page is 50 rows when no FPageRows callback is set.
    if (!Cache.WasRequested(Index.row())) Cache.AddRequest(Index.row(), FPageRows ? FPageRows() : 50);
    return;
  }
  if (Clip != nullptr) return;
  const int Row = Index.parent().row();
  TClipItem* Parent = FClient.GetClip(Row);
  if (Parent != nullptr && Parent->FSubClipCount > 1)
    FClient.RequestSubClips(Row, FAllSubClips && FAllSubClips());
}

QVariant TClipTreeModel::data(const QModelIndex& Index, int Role) const {
  if (!Index.isValid()) return {};
  const bool IsRoot = Index.internalPointer() == nullptr;
  switch (Role) {
    case Qt::BackgroundRole:
      return RowColour(Index);
    case Qt::ForegroundRole:
      return QColor(Qt::black);
    case IsRootRole:
      return IsRoot;
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case ThumbnailRole:
    case AlphaThumbnailRole: {
      if (!IsRoot) return {};
      // Pictures are served only for root rows; subclip rows show none.
      TClientLock Guard(FClient);
      TClipItem* Clip = ClipOf(Index);
      if (Clip == nullptr) return {};
      return Role == ThumbnailRole ? Clip->Thumbnail() : Clip->AlphaThumbnail();
    }
    case Qt::DisplayRole:
      break;
    default:
      return {};
  }
  if (Index.column() == ccNumber) {
    // For example, root row 2 shows "3", and the second subclip of that clip shows "3-2".
    if (IsRoot) return QString::number(Index.row() + 1);
    return QStringLiteral("%1-%2").arg(Index.parent().row() + 1).arg(Index.row() + 1);
  }
  {
    TClientLock Guard(FClient);
    TClipItem* Clip = ClipOf(Index);
    if (Clip != nullptr) {
      if (Index.column() == ccName) RequestMissing(Index, Clip);
      if (Index.column() == ccThumbnail) return {};
      if (Index.column() == ccAlpha) {
        if (!IsRoot) return {};
        // 24- and 30-bit clips get the text "<no key>". Otherwise the text is empty when an alpha
        // thumbnail exists, which lets the delegate draw it, and "<no info>" when none does.
        if (Clip->FBitDepth == 24 || Clip->FBitDepth == 30) return QStringLiteral("<no key>");
        return Clip->AlphaThumbnail().isNull() ? QStringLiteral("<no info>") : QString();
      }
      return QString::fromStdString(ClipColumnText(*Clip, Index.column(), FTrackName));
    }
  }
  // The request goes out without the client lock, which the receive thread takes for the pages it brings.
  if (Index.column() == ccName) RequestMissing(Index, nullptr);
  return {};
}

// --- IClipTree

void TClipTreeModel::BeginUpdate() { ++FUpdateCount; }

void TClipTreeModel::EndUpdate() {
  // Nested calls count down. Only the last EndUpdate repaints, and one made while the count is
  // already zero repaints at once.
  if (FUpdateCount > 0 && --FUpdateCount > 0) return;
  Repaint();
}

void TClipTreeModel::Repaint() {
  if (FUpdateCount > 0) return;
  // A changed expand button is only picked up by the view through a change of its row's first cell.
  for (int Row : FChangedRoots)
    if (Row < FRows.RootCount()) emit dataChanged(index(Row, 0), index(Row, 0));
  FChangedRoots.clear();
  if (FView != nullptr) FView->viewport()->update();
}

void TClipTreeModel::Clear() {
  beginResetModel();
  FRows.Clear();
  FChangedRoots.clear();
  endResetModel();
}

void TClipTreeModel::SetRootCount(int Count) {
  const int Old = FRows.RootCount();
  // A negative count is treated as zero. Going from 10 to 6 removes rows 6..9 and drops any
  // pending changed rows from 6 up.
  if (Count < 0) Count = 0;
  if (Count == Old) return;
  if (Count > Old) {
    beginInsertRows({}, Old, Count - 1);
    FRows.SetRootCount(Count);
    endInsertRows();
  } else {
    beginRemoveRows({}, Count, Old - 1);
    FRows.SetRootCount(Count);
    endRemoveRows();
    FChangedRoots.erase(FChangedRoots.lower_bound(Count), FChangedRoots.end());
  }
}

TClipNode* TClipTreeModel::AddChild(TClipNode* Parent, const TClipIdentifier& Identifier, int Height) {
  // New children are appended at the end. The parent's index is taken before the insert, as
  // beginInsertRows requires.
  const int Row = FRows.ChildCount(Parent);
  beginInsertRows(IndexOf(Parent), Row, Row);
  TClipNode* Node = FRows.AddChild(Parent, Identifier, Height);
  endInsertRows();
  return Node;
}

void TClipTreeModel::DeleteChildren(TClipNode* Node) {
  const int Count = FRows.ChildCount(Node);
  if (Count == 0) return;
  beginRemoveRows(IndexOf(Node), 0, Count - 1);
  FRows.DeleteChildren(Node);
  endRemoveRows();
}

void TClipTreeModel::DeleteNode(TClipNode* Node) {
  // The index and the parent test are taken before FRows drops the node.
  const QModelIndex Index = IndexOf(Node);
  const bool IsRoot = FRows.Parent(Node) == nullptr;
  beginRemoveRows(Index.parent(), Index.row(), Index.row());
  FRows.DeleteNode(Node);
  endRemoveRows();
  if (IsRoot) {
    // Rows after it moved up by one.
    std::set<int> Moved;
    // For example, with {2, 5, 7} pending and row 5 deleted, the set becomes {2, 6}.
    for (int Row : FChangedRoots)
      if (Row != Index.row()) Moved.insert(Row > Index.row() ? Row - 1 : Row);
    FChangedRoots.swap(Moved);
  }
}

bool TClipTreeModel::Selected(TClipNode* Node) {
  return FView != nullptr && FView->selectionModel()->isSelected(IndexOf(Node));
}

void TClipTreeModel::SetSelected(TClipNode* Node, bool Value) {
  if (FView == nullptr) return;
  // The Rows flag selects or deselects every column of the row, not just column 0.
  FView->selectionModel()->select(
      IndexOf(Node),
      (Value ? QItemSelectionModel::Select : QItemSelectionModel::Deselect) | QItemSelectionModel::Rows);
}

namespace {

// The selected rows: merged root ranges and, per root row, its selected child rows.
struct TSelectionRows {
  std::vector<std::pair<int, int>> Roots;
  std::map<int, std::set<int>> Children;
};

// A Qt selection can hold several ranges over the same rows, one per column block. Root ranges are
// sorted and merged, with adjacent ones joined, so (2,4), (5,6), (9,9) become (2,6), (9,9). Child
// rows go into a set per root row, so each one counts once.
TSelectionRows CollectSelection(const QItemSelection& Selection) {
  TSelectionRows Rows;
  for (const QItemSelectionRange& Range : Selection) {
    if (!Range.isValid()) continue;
    if (!Range.parent().isValid()) {
      Rows.Roots.emplace_back(Range.top(), Range.bottom());
    } else {
      for (int Row = Range.top(); Row <= Range.bottom(); ++Row)
        Rows.Children[Range.parent().row()].insert(Row);
    }
  }
  std::sort(Rows.Roots.begin(), Rows.Roots.end());
  std::vector<std::pair<int, int>> Merged;
  for (const auto& Range : Rows.Roots) {
    if (!Merged.empty() && Range.first <= Merged.back().second + 1)
      Merged.back().second = std::max(Merged.back().second, Range.second);
    else
      Merged.push_back(Range);
  }
  Rows.Roots.swap(Merged);
  return Rows;
}

}  // namespace

int TClipTreeModel::SelectedCount() {
  if (FView == nullptr) return 0;
  const TSelectionRows Rows = CollectSelection(FView->selectionModel()->selection());
  int Count = 0;
  // Each merged range is already free of overlaps, so its rows are counted once.
  for (const auto& Range : Rows.Roots) Count += Range.second - Range.first + 1;
  for (const auto& Entry : Rows.Children) Count += static_cast<int>(Entry.second.size());
  return Count;
}

// Nodes come in row order, each selected root followed by its selected children. Children of
// unselected roots come before the next selected root with a higher row. Collection stops at Max
// nodes, and a negative Max means no limit.
std::vector<TClipNode*> TClipTreeModel::SelectedNodes(int Max) {
  std::vector<TClipNode*> Nodes;
  if (FView == nullptr) return Nodes;
  const TSelectionRows Rows = CollectSelection(FView->selectionModel()->selection());
  const size_t Limit = Max < 0 ? SIZE_MAX : static_cast<size_t>(Max);
  auto Children = Rows.Children.begin();
  const auto AddChildrenOf = [&](int Root) {
    TClipNode* RootNode = FRows.ExistingRootNode(Root);
    for (int Row : Children->second) {
      if (Nodes.size() >= Limit) return;
      // Children whose root or child node cannot be found are skipped.
      if (TClipNode* Child = RootNode ? FRows.Child(RootNode, Row) : nullptr) Nodes.push_back(Child);
    }
  };
  for (const auto& Range : Rows.Roots) {
    for (int Root = Range.first; Root <= Range.second && Nodes.size() < Limit; ++Root) {
      while (Children != Rows.Children.end() && Children->first < Root) AddChildrenOf((Children++)->first);
      if (Nodes.size() >= Limit) break;
      if (TClipNode* Node = FRows.RootNode(Root)) Nodes.push_back(Node);
      if (Children != Rows.Children.end() && Children->first == Root) AddChildrenOf((Children++)->first);
    }
  }
  while (Children != Rows.Children.end() && Nodes.size() < Limit) AddChildrenOf((Children++)->first);
  return Nodes;
}

void TClipTreeModel::ClearSelection() {
  if (FView != nullptr) FView->selectionModel()->clearSelection();
}

TClipNode* TClipTreeModel::FocusedNode() {
  if (FView == nullptr) return nullptr;
  const QModelIndex Current = FView->selectionModel()->currentIndex();
  return Current.isValid() ? NodeOf(Current.siblingAtColumn(0)) : nullptr;
}

void TClipTreeModel::SetFocusedNode(TClipNode* Node) {
  if (FView != nullptr)
    FView->selectionModel()->setCurrentIndex(IndexOf(Node), QItemSelectionModel::NoUpdate);
}

bool TClipTreeModel::Expanded(TClipNode* Node) {
  return FView != nullptr && FView->isExpanded(IndexOf(Node));
}

void TClipTreeModel::SetExpanded(TClipNode* Node, bool Value) {
  // Leaves the view alone when the node is already in the wanted state.
  if (FView == nullptr || FView->isExpanded(IndexOf(Node)) == Value) return;
  FView->setExpanded(IndexOf(Node), Value);
}

void TClipTreeModel::SetHasChildren(TClipNode* Node, bool Value) {
  if (FRows.HasChildren(Node) == Value) return;
  FRows.SetHasChildren(Node, Value);
  // Only root rows are tracked, because a subclip row never has children.
  if (FRows.Parent(Node) == nullptr) FChangedRoots.insert(FRows.Index(Node));
  if (FUpdateCount == 0) Repaint();
}

void TClipTreeModel::ScrollIntoView(TClipNode* Node, bool Center, bool Horizontal) {
  if (FView == nullptr || Node == nullptr) return;
  // IndexOf points at column 0, so scrollTo may also scroll sideways. The old horizontal position
  // is put back unless Horizontal is set.
  const int Keep = FView->horizontalScrollBar()->value();
  FView->scrollTo(IndexOf(Node),
                  Center ? QAbstractItemView::PositionAtCenter : QAbstractItemView::EnsureVisible);
  if (!Horizontal) FView->horizontalScrollBar()->setValue(Keep);
}

// --- Delegate

void TClipItemDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option,
                              const QModelIndex& Index) const {
  // The base class draws the background and any text first. The picture is drawn on top.
  QStyledItemDelegate::paint(Painter, Option, Index);
  const bool Picture = Index.column() == ccThumbnail || Index.column() == ccAlpha;
  if (!Picture || !Index.data(TClipTreeModel::IsRootRole).toBool()) return;
  // An alpha cell with text, "<no key>" or "<no info>", shows only that text.
  if (Index.column() == ccAlpha && !Index.data(Qt::DisplayRole).toString().isEmpty()) return;
  const QImage Image = Index
                           .data(Index.column() == ccThumbnail ? TClipTreeModel::ThumbnailRole
                                                               : TClipTreeModel::AlphaThumbnailRole)
                           .value<QImage>();
  const QRect Cell = Option.rect.adjusted(1, 1, -1, -1);
  if (Image.isNull()) {
    // A thumbnail cell with no image is filled black, while an alpha cell is left as the base drew
    // it.
    if (Index.column() == ccThumbnail) Painter->fillRect(Cell, Qt::black);
    return;
  }
  Painter->save();
  Painter->setRenderHint(QPainter::SmoothPixmapTransform);
  Painter->drawImage(FitImageRect(Image.size(), Cell), Image);
  Painter->restore();
}

QSize TClipItemDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& Index) const {
  // A fixed width of 80, with the row height chosen by whether the row is a subclip.
  return QSize(80, Index.parent().isValid() ? SubClipRowHeight : ClipRowHeight);
}
