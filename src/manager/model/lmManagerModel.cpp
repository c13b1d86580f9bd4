/*
 * Users' role pointers start as placeholders the user owns, become roles borrowed from a
 * TUserRoles list after ResolveRoles, and turn back into owned placeholders through SetRoleIDs.
 * TProjects keeps FByID in step with its list on Add, Take and Clear.
 */
#include "lmManagerModel.h"

TUserRole* TUserRoles::ByID(int64_t ID) const {
  for (const auto& Role : FItems)
    if (Role->FID == ID) return Role.get();
  return nullptr;
}

void TUser::AddPlaceholderRole(int64_t ID) {
  auto Role = std::make_unique<TUserRole>();
  Role->FID = ID;
  // The raw pointer stays valid after the move, because moving the unique_ptr does not move the
  // role.
  FRoles.push_back(Role.get());
  FPlaceholders.push_back(std::move(Role));
}

void TUser::ResolveRoles(const TUserRoles& Roles) {
  std::vector<TUserRole*> Resolved;
  for (TUserRole* Role : FRoles)
    if (TUserRole* Known = Roles.ByID(Role->FID)) Resolved.push_back(Known);
  FRoles.swap(Resolved);
  // Freed only after the swap, so FRoles never points at a freed placeholder.
  FPlaceholders.clear();
}

std::vector<int64_t> TUser::RoleIDs() const {
  std::vector<int64_t> IDs;
  for (const TUserRole* Role : FRoles) IDs.push_back(Role->FID);
  return IDs;
}

void TUser::SetRoleIDs(const std::vector<int64_t>& IDs) {
  FRoles.clear();
  FPlaceholders.clear();
  for (const int64_t ID : IDs) AddPlaceholderRole(ID);
}

TProject* TProjects::Add(std::unique_ptr<TProject> Item) {
  TProject* Added = TOwningList<TProject>::Add(std::move(Item));
  // A second project with the same ID takes over the index entry, and a new project is indexed
  // under 0.
  FByID[Added->FID] = Added;
  return Added;
}

std::unique_ptr<TProject> TProjects::Take(const TProject* Item) {
  std::unique_ptr<TProject> Taken = TOwningList<TProject>::Take(Item);
  if (Taken) {
    const auto It = FByID.find(Taken->FID);
    // Erased only when the entry is this project, so another project indexed under the same ID
    // stays found.
    if (It != FByID.end() && It->second == Taken.get()) FByID.erase(It);
  }
  return Taken;
}

void TProjects::Clear() {
  FByID.clear();
  TOwningList<TProject>::Clear();
}

TProject* TProjects::ByID(int64_t ID) const {
  const auto It = FByID.find(ID);
  if (It != FByID.end()) return It->second;
  // A project saved as new gets its ID after it joined the list.
  for (const auto& Project : FItems)
    if (Project->FID == ID) return Project.get();
  return nullptr;
}
