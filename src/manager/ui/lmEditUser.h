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
  // Roles: every role of the server. The dialog keeps IDs and names of its own, since the window's list may
  // be replaced (a role-list reply, a disconnect) while the dialog is open.
  TfrmEditUser(QWidget* Parent, const TUserRoles& Roles);

  void Load(const TUser& User, bool NewUser);
  // Writes the dialog's values into User (the password only as its digest, empty to keep the old one); the
  // roles become placeholders with their IDs, owned by User.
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
  void AddRoleItem(QListWidget* List, int64_t ID, const std::string& Name);
  void MoveSelected(QListWidget* From, QListWidget* To);
  void UpdateControls();
  void UpdateRoleButtons();

  struct TRoleChoice {
    int64_t ID;
    std::string Name;
  };
  std::vector<TRoleChoice> FRoles;  // the server's roles as listed when the dialog was made
  bool FNewUser = true;
};

// A key for API access: a new GUID's text without its opening brace, cut to 31 characters.
std::string NewAPIKey();
