// The editor of a user: credentials and details, assigned roles and API access. The password typed is turned
// into its stored digest on OK; the record never holds the text.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDialog>

#include "lmManagerModel.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTabWidget;

class TfrmEditUser : public QDialog {
  Q_OBJECT
 public:
  // Roles: every role of the server (not owned; must outlive the dialog).
  TfrmEditUser(QWidget* Parent, const TUserRoles& Roles);

  void Load(const TUser& User, bool NewUser);
  // Writes the dialog's values into User (the password only as its digest, empty to keep the old one).
  void Save(TUser& User) const;
  // What OK does: false (with the warning shown and the dialog left open) when password and verification
  // differ.
  bool CheckPasswords();

  QTabWidget* pcUser = nullptr;
  QLineEdit* editLogin = nullptr;
  QLineEdit* editPassword = nullptr;
  QLineEdit* editVerification = nullptr;
  QLineEdit* editName = nullptr;
  QLineEdit* editDepartment = nullptr;
  QLineEdit* editEmail = nullptr;
  QLineEdit* editPhone = nullptr;
  QLineEdit* editDescription = nullptr;
  QListWidget* lbAvailable = nullptr;
  QListWidget* lbAssigned = nullptr;
  QPushButton* btnAssign = nullptr;
  QPushButton* btnRemove = nullptr;
  QCheckBox* cbAPIAccess = nullptr;
  QLineEdit* editAPIKey = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;

 private:
  QWidget* CreateUserTab();
  QWidget* CreateRolesTab();
  QWidget* CreateAPITab();
  void AddRoleItem(QListWidget* List, TUserRole* Role);
  void MoveSelected(QListWidget* From, QListWidget* To);
  void UpdateControls();
  void UpdateRoleButtons();

  const TUserRoles& FRoles;
  bool FNewUser = true;
};

// A key for API access: a new GUID's text without its opening brace, cut to 31 characters.
std::string NewAPIKey();
