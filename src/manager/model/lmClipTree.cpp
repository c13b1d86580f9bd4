/*
 * Keeps the two-level row tree in memory. Root rows live in a map keyed by index and are made only
 * when RootNode first asks for one. Child rows sit in each parent's vector and are made by
 * AddChild. Every removal path runs Forget first, so the selection count and the focused and
 * scrolled-to pointers never point at a freed node.
 */
#include "lmClipTree.h"

// A row node. FIndex is its key in FRoots for a root and its slot in the parent's FChildren for a
// child; DeleteNode renumbers it when earlier siblings go.
class TClipNode {
 public:
  TClipNode* FParent = nullptr;
  int FIndex = 0;
  int FHeight = 0;
  bool FSelected = false;
  bool FExpanded = false;
  bool FHasChildren = false;
  std::unique_ptr<TClipIdentifier> FIdentifier;
  std::vector<std::unique_ptr<TClipNode>> FChildren;
};

TClipRowTree::TClipRowTree() = default;
TClipRowTree::~TClipRowTree() = default;

void TClipRowTree::EndUpdate() {
  // An EndUpdate without a matching BeginUpdate is ignored; with two nested updates only the
  // second EndUpdate adds a repaint.
  if (FUpdateCount > 0 && --FUpdateCount == 0) ++FRepaints;
}

void TClipRowTree::Clear() {
  // Destroying the roots also destroys every child, so the focused and scrolled-to pointers are
  // reset with them; the update and repaint counters are kept.
  FRoots.clear();
  FRootCount = 0;
  FSelectedCount = 0;
  FFocused = nullptr;
  FScrolledTo = nullptr;
}

void TClipRowTree::SetRootCount(int Count) {
  if (Count < 0) Count = 0;
  // Shrinking drops every made root at index Count or above; growing makes no nodes. With roots 0,
  // 3 and 7 made, SetRootCount(4) frees only root 7.
  for (auto It = FRoots.lower_bound(Count); It != FRoots.end(); It = FRoots.erase(It))
    Forget(It->second.get());
  FRootCount = Count;
}

TClipNode* TClipRowTree::RootNode(int Index) {
  if (Index < 0 || Index >= FRootCount) return nullptr;
  // operator[] inserts an empty slot for an unmade root, which is then filled, so reading any
  // index below RootCount makes that row; it has height 0 and no identifier.
  std::unique_ptr<TClipNode>& Node = FRoots[Index];
  if (!Node) {
    Node = std::make_unique<TClipNode>();
    Node->FIndex = Index;
  }
  return Node.get();
}

TClipNode* TClipRowTree::ExistingRootNode(int Index) const {
  const auto It = FRoots.find(Index);
  return It == FRoots.end() ? nullptr : It->second.get();
}

TClipNode* TClipRowTree::NextSibling(TClipNode* Node) {
  // For a root this makes the next root row, or gives null past RootCount.
  if (Node->FParent == nullptr) return RootNode(Node->FIndex + 1);
  auto& List = Node->FParent->FChildren;
  const size_t Next = static_cast<size_t>(Node->FIndex) + 1;
  return Next < List.size() ? List[Next].get() : nullptr;
}

TClipNode* TClipRowTree::Parent(TClipNode* Node) { return Node->FParent; }
int TClipRowTree::Index(TClipNode* Node) { return Node->FIndex; }
int TClipRowTree::ChildCount(TClipNode* Node) { return static_cast<int>(Node->FChildren.size()); }

TClipNode* TClipRowTree::Child(TClipNode* Node, int Index) {
  if (Index < 0 || Index >= static_cast<int>(Node->FChildren.size())) return nullptr;
  return Node->FChildren[static_cast<size_t>(Index)].get();
}

TClipNode* TClipRowTree::AddChild(TClipNode* Parent, const TClipIdentifier& Identifier, int Height) {
  auto Node = std::make_unique<TClipNode>();
  Node->FParent = Parent;
  // The new child's index is its slot in the vector, so appending keeps FIndex equal to position.
  Node->FIndex = static_cast<int>(Parent->FChildren.size());
  Node->FHeight = Height;
  Node->FIdentifier = std::make_unique<TClipIdentifier>(Identifier);
  Parent->FHasChildren = true;
  Parent->FChildren.push_back(std::move(Node));
  return Parent->FChildren.back().get();
}

void TClipRowTree::Forget(TClipNode* Node) {
  if (Node->FSelected) --FSelectedCount;
  if (FFocused == Node) FFocused = nullptr;
  if (FScrolledTo == Node) FScrolledTo = nullptr;
  // Walks the whole subtree before it is destroyed, so a selected grandchild still lowers
  // FSelectedCount.
  for (auto& Child : Node->FChildren) Forget(Child.get());
}

void TClipRowTree::DeleteChildren(TClipNode* Node) {
  for (auto& Child : Node->FChildren) Forget(Child.get());
  // FHasChildren is left as it was.
  Node->FChildren.clear();
}

void TClipRowTree::DeleteNode(TClipNode* Node) {
  Forget(Node);
  // Read before the erase, which destroys Node.
  const int At = Node->FIndex;
  if (Node->FParent != nullptr) {
    auto& List = Node->FParent->FChildren;
    List.erase(List.begin() + At);
    // Later siblings shift down: deleting child 1 of 4 renumbers the old 2 and 3 to 1 and 2.
    for (size_t I = static_cast<size_t>(At); I < List.size(); ++I) List[I]->FIndex = static_cast<int>(I);
    return;
  }
  FRoots.erase(At);
  // The rows after it move up by one.
  std::map<int, std::unique_ptr<TClipNode>> Moved;
  // Map keys cannot be changed in place, so each later root moves to a separate map with key and
  // FIndex one lower and is merged back. Made roots {0, 2, 5} with 2 deleted become {0, 4}.
  for (auto It = FRoots.begin(); It != FRoots.end();) {
    if (It->first < At) {
      ++It;
      continue;
    }
    It->second->FIndex = It->first - 1;
    Moved.emplace(It->first - 1, std::move(It->second));
    It = FRoots.erase(It);
  }
  FRoots.merge(Moved);
  --FRootCount;
}

TClipIdentifier* TClipRowTree::Identifier(TClipNode* Node) { return Node->FIdentifier.get(); }

TClipIdentifier& TClipRowTree::EnsureIdentifier(TClipNode* Node) {
  if (!Node->FIdentifier) Node->FIdentifier = std::make_unique<TClipIdentifier>();
  return *Node->FIdentifier;
}

bool TClipRowTree::Selected(TClipNode* Node) { return Node->FSelected; }

void TClipRowTree::SetSelected(TClipNode* Node, bool Value) {
  if (Node->FSelected == Value) return;
  Node->FSelected = Value;
  FSelectedCount += Value ? 1 : -1;
}

std::vector<TClipNode*> TClipRowTree::SelectedNodes(int Max) {
  std::vector<TClipNode*> Nodes;
  if (FSelectedCount == 0) return Nodes;
  // A negative Max means every selected row; Max 0 gives an empty list.
  const size_t Limit = Max < 0 ? static_cast<size_t>(FSelectedCount) : static_cast<size_t>(Max);
  // Unmade roots cannot be selected, so walking the made roots in key order finds the selected
  // rows, each root before its children.
  for (auto& [Index, Root] : FRoots) {
    if (Nodes.size() >= Limit) break;
    if (Root->FSelected) Nodes.push_back(Root.get());
    for (auto& Child : Root->FChildren)
      if (Child->FSelected && Nodes.size() < Limit) Nodes.push_back(Child.get());
  }
  return Nodes;
}

void TClipRowTree::ClearSelection() {
  for (auto& [Index, Root] : FRoots) {
    Root->FSelected = false;
    for (auto& Child : Root->FChildren) Child->FSelected = false;
  }
  FSelectedCount = 0;
}

bool TClipRowTree::Expanded(TClipNode* Node) { return Node->FExpanded; }
void TClipRowTree::SetExpanded(TClipNode* Node, bool Value) { Node->FExpanded = Value; }
bool TClipRowTree::HasChildren(TClipNode* Node) { return Node->FHasChildren; }
void TClipRowTree::SetHasChildren(TClipNode* Node, bool Value) { Node->FHasChildren = Value; }
int TClipRowTree::Height(TClipNode* Node) { return Node->FHeight; }
