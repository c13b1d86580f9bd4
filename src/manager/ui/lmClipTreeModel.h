// The clip list of the manager's window as a Qt item model: root rows are the rows of the current search
// (virtual, fetched page by page through the client's cache when they are first drawn), child rows the
// subclips of expanded clips. It is the IClipTree through which the client merges pages into the list.
#pragma once

#include <QAbstractItemModel>
#include <QImage>
#include <QStyledItemDelegate>
#include <functional>
#include <set>

#include "lmClipColumns.h"
#include "lmClipTree.h"

class QTreeView;
class TVidarcBrowserClient;

constexpr int ClipRowHeight = 40;
constexpr int SubClipRowHeight = 22;

// Rows live in a TClipRowTree; selection, focus and expansion are the view's (its selection model holds row
// ranges, so selecting a million rows costs no row objects). Reading a clip for a cell takes the client lock.
// A root row drawn before its clip arrived asks the cache for its page; a child row whose subclip is missing
// asks for the subclips.
//
// Thread safety: the window's thread only, like the view.
class TClipTreeModel : public QAbstractItemModel, public IClipTree {
  Q_OBJECT
 public:
  enum TRole { ThumbnailRole = Qt::UserRole + 1, AlphaThumbnailRole, IsRootRole };

  explicit TClipTreeModel(TVidarcBrowserClient& Client, QObject* Parent = nullptr);
  ~TClipTreeModel() override;

  // The view whose selection and expansion the tree reports; set once, before rows arrive.
  void SetView(QTreeView* View);
  // Rows per request of the cache (twice the rows in view).
  std::function<int()> FPageRows;
  // Whether criteria are set, so that matching subclips are shown at once.
  std::function<bool()> FHasSearchCriteria;
  // Whether every subclip of a matching clip is shown (the search panel's check box).
  std::function<bool()> FAllSubClips;
  TTrackNameLookup FTrackName;

  TClipNode* NodeOf(const QModelIndex& Index) const;
  QModelIndex IndexOf(TClipNode* Node, int Column = 0) const;
  // The cached clip or subclip of a row; read it under the client lock.
  TClipItem* ClipOf(const QModelIndex& Index) const;

  // --- QAbstractItemModel
  QModelIndex index(int Row, int Column, const QModelIndex& Parent = {}) const override;
  QModelIndex parent(const QModelIndex& Child) const override;
  int rowCount(const QModelIndex& Parent = {}) const override;
  int columnCount(const QModelIndex& Parent = {}) const override;
  bool hasChildren(const QModelIndex& Parent = {}) const override;
  QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
  QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;
  Qt::ItemFlags flags(const QModelIndex& Index) const override;

  // --- IClipTree
  void BeginUpdate() override;
  void EndUpdate() override;
  void Clear() override;
  void Repaint() override;
  int RootCount() override { return FRows.RootCount(); }
  void SetRootCount(int Count) override;
  TClipNode* RootNode(int Index) override { return FRows.RootNode(Index); }
  TClipNode* NextSibling(TClipNode* Node) override { return FRows.NextSibling(Node); }
  TClipNode* Parent(TClipNode* Node) override { return FRows.Parent(Node); }
  int Index(TClipNode* Node) override { return FRows.Index(Node); }
  int ChildCount(TClipNode* Node) override { return FRows.ChildCount(Node); }
  TClipNode* Child(TClipNode* Node, int Index) override { return FRows.Child(Node, Index); }
  TClipNode* AddChild(TClipNode* Parent, const TClipIdentifier& Identifier, int Height) override;
  void DeleteChildren(TClipNode* Node) override;
  void DeleteNode(TClipNode* Node) override;
  TClipIdentifier* Identifier(TClipNode* Node) override { return FRows.Identifier(Node); }
  TClipIdentifier& EnsureIdentifier(TClipNode* Node) override { return FRows.EnsureIdentifier(Node); }
  bool Selected(TClipNode* Node) override;
  void SetSelected(TClipNode* Node, bool Value) override;
  int SelectedCount() override;
  std::vector<TClipNode*> SelectedNodes(int Max = -1) override;
  void ClearSelection() override;
  TClipNode* FocusedNode() override;
  void SetFocusedNode(TClipNode* Node) override;
  bool Expanded(TClipNode* Node) override;
  void SetExpanded(TClipNode* Node, bool Value) override;
  bool HasChildren(TClipNode* Node) override { return FRows.HasChildren(Node); }
  void SetHasChildren(TClipNode* Node, bool Value) override;
  void ScrollIntoView(TClipNode* Node, bool Center, bool Horizontal) override;

 signals:
  // A root row should show its matching subclips; the window expands it outside the paint.
  void ExpandWanted(int Row);

 private:
  void RequestMissing(const QModelIndex& Index, TClipItem* Clip) const;
  QColor RowColour(const QModelIndex& Index) const;

  TVidarcBrowserClient& FClient;
  QTreeView* FView = nullptr;
  TClipRowTree FRows;
  int FUpdateCount = 0;
  std::set<int> FChangedRoots;  // rows whose expand button changed during an update
};

// Draws the thumbnail columns (scaled to the cell with a 1-pixel inset, aspect kept, centred; black without
// a picture) and gives root and subclip rows their heights.
class TClipItemDelegate : public QStyledItemDelegate {
  Q_OBJECT
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* Painter, const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
  QSize sizeHint(const QStyleOptionViewItem& Option, const QModelIndex& Index) const override;
};

// Image scaled to fit Bounds (aspect kept) and centred in it.
QRect FitImageRect(const QSize& Image, const QRect& Bounds);
