// The two-level clip tree (clips, and subclips below them) as the client model sees it: an interface that
// the window's view model implements, and TClipRowTree, a plain implementation that holds the rows itself
// (the window's Qt model may wrap it; tests drive the merge logic through it without a screen).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

// The data of every row: the GUID of the record the row shows and its recall ID. Rows hold identifiers,
// never clip items; a row's clip is found through the cache by row index.
struct TClipIdentifier {
  std::string FGUID;
  std::string FRecallID;
};

// A row; each tree defines it.
class TClipNode;

// Root rows are virtual: a tree has RootCount() of them, addressed by index, whether or not their data has
// arrived. Child rows are real and made by AddChild.
//
// Thread safety: none; the window's thread only.
class IClipTree {
 public:
  virtual ~IClipTree() = default;

  // Changes between BeginUpdate and EndUpdate are shown once, at EndUpdate.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
  virtual void Clear() = 0;
  virtual void Repaint() = 0;

  virtual int RootCount() = 0;
  // Adds empty root rows at the end or removes rows from the end.
  virtual void SetRootCount(int Count) = 0;
  // Null beyond the last root row.
  virtual TClipNode* RootNode(int Index) = 0;
  // The next row with the same parent; null after the last.
  virtual TClipNode* NextSibling(TClipNode* Node) = 0;
  // Null for a root row.
  virtual TClipNode* Parent(TClipNode* Node) = 0;
  // The row's position among its siblings.
  virtual int Index(TClipNode* Node) = 0;
  virtual int ChildCount(TClipNode* Node) = 0;
  virtual TClipNode* Child(TClipNode* Node, int Index) = 0;
  // Appends a child row of Height pixels with Identifier.
  virtual TClipNode* AddChild(TClipNode* Parent, const TClipIdentifier& Identifier, int Height) = 0;
  virtual void DeleteChildren(TClipNode* Node) = 0;
  // Removes the row (and its children); the rows after it move up by one.
  virtual void DeleteNode(TClipNode* Node) = 0;

  // Null while the row has none.
  virtual TClipIdentifier* Identifier(TClipNode* Node) = 0;
  // The row's identifier, made empty when missing.
  virtual TClipIdentifier& EnsureIdentifier(TClipNode* Node) = 0;

  virtual bool Selected(TClipNode* Node) = 0;
  virtual void SetSelected(TClipNode* Node, bool Value) = 0;
  virtual int SelectedCount() = 0;
  // Up to Max selected rows (all with Max < 0), in the order of the rows: each root row, then its children.
  virtual std::vector<TClipNode*> SelectedNodes(int Max = -1) = 0;
  virtual void ClearSelection() = 0;
  virtual TClipNode* FocusedNode() = 0;
  virtual void SetFocusedNode(TClipNode* Node) = 0;

  virtual bool Expanded(TClipNode* Node) = 0;
  virtual void SetExpanded(TClipNode* Node, bool Value) = 0;
  // Whether the row shows an expand button.
  virtual bool HasChildren(TClipNode* Node) = 0;
  virtual void SetHasChildren(TClipNode* Node, bool Value) = 0;
  virtual void ScrollIntoView(TClipNode* Node, bool Center, bool Horizontal) = 0;
};

// The rows kept in memory. Root rows are virtual as well: a root row is only made when it is first touched
// (read, selected, given data), so a search of millions of rows costs memory only for the rows in use.
//
// Thread safety: none; one thread.
class TClipRowTree : public IClipTree {
 public:
  TClipRowTree();
  ~TClipRowTree() override;

  void BeginUpdate() override { ++FUpdateCount; }
  void EndUpdate() override;
  void Clear() override;
  void Repaint() override { ++FRepaints; }
  int RootCount() override { return FRootCount; }
  void SetRootCount(int Count) override;
  TClipNode* RootNode(int Index) override;
  // The root row at Index when it was made already; null otherwise (nothing is made).
  TClipNode* ExistingRootNode(int Index) const;
  TClipNode* NextSibling(TClipNode* Node) override;
  TClipNode* Parent(TClipNode* Node) override;
  int Index(TClipNode* Node) override;
  int ChildCount(TClipNode* Node) override;
  TClipNode* Child(TClipNode* Node, int Index) override;
  TClipNode* AddChild(TClipNode* Parent, const TClipIdentifier& Identifier, int Height) override;
  void DeleteChildren(TClipNode* Node) override;
  void DeleteNode(TClipNode* Node) override;
  TClipIdentifier* Identifier(TClipNode* Node) override;
  TClipIdentifier& EnsureIdentifier(TClipNode* Node) override;
  bool Selected(TClipNode* Node) override;
  void SetSelected(TClipNode* Node, bool Value) override;
  int SelectedCount() override { return FSelectedCount; }
  std::vector<TClipNode*> SelectedNodes(int Max = -1) override;
  void ClearSelection() override;
  TClipNode* FocusedNode() override { return FFocused; }
  void SetFocusedNode(TClipNode* Node) override { FFocused = Node; }
  bool Expanded(TClipNode* Node) override;
  void SetExpanded(TClipNode* Node, bool Value) override;
  bool HasChildren(TClipNode* Node) override;
  void SetHasChildren(TClipNode* Node, bool Value) override;
  void ScrollIntoView(TClipNode* Node, bool Center, bool Horizontal) override { FScrolledTo = Node; }

  int Height(TClipNode* Node);
  // How often the tree was drawn again (an update ended or a repaint was asked for).
  int Repaints() const { return FRepaints; }
  TClipNode* ScrolledTo() const { return FScrolledTo; }

 private:
  void Forget(TClipNode* Node);

  int FRootCount = 0;
  std::map<int, std::unique_ptr<TClipNode>> FRoots;  // the root rows made so far, by index
  int FSelectedCount = 0;
  TClipNode* FFocused = nullptr;
  TClipNode* FScrolledTo = nullptr;
  int FUpdateCount = 0;
  int FRepaints = 0;
};
