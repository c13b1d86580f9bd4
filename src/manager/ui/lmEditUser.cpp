/*
 * Edits a user in three tabs: credentials and personal details, assigned roles, and API access.
 * The constructor copies the available roles into FRoles. Load fills the tabs, splitting those
 * roles between the available and assigned lists, and Save writes the fields, a password digest
 * and the assigned role IDs back. OK accepts only after CheckPasswords confirms that the two
 * password boxes match. MoveSelected moves roles between the lists and keeps the receiving list
 * sorted by role ID.
 */
#include "lmEditUser.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "lmDialogTools.h"
#include "lmSecrets.h"
#include "qnTools.h"

namespace {

// Stored as qlonglong and read back by RoleOf.
constexpr int RoleRole = Qt::UserRole;  // item data: the ID of the role the row stands for
// For this user, Load disables the description and the Roles tab.
constexpr int64_t BuiltInAdministratorID = 1;

// A MaxLength of zero or less keeps QLineEdit's default limit.
QLineEdit* NewEdit(QWidget* Parent, const char* Name, int MaxLength, bool Masked = false) {
  auto* Edit = new QLineEdit(Parent);
  Edit->setObjectName(QString::fromLatin1(Name));
  if (MaxLength > 0) Edit->setMaxLength(MaxLength);
  if (Masked) Edit->setEchoMode(QLineEdit::Password);
  return Edit;
}

// Used both for saving the assigned roles and for sorting a list.
int64_t RoleOf(const QListWidgetItem* Item) { return Item->data(RoleRole).toLongLong(); }

}  // namespace

// Takes 31 characters of NewGUIDString, starting from its second character.
std::string NewAPIKey() { return NewGUIDString().substr(1, 31); }

TfrmEditUser::TfrmEditUser(QWidget* Parent, const TUserRoles& Roles) : QDialog(Parent) {
  // Only each role's ID and name are kept, so the dialog does not read Roles after construction.
  for (const auto& Role : Roles) FRoles.push_back({Role->FID, Role->FName});
  setObjectName(QStringLiteral("frmEditUser"));
  auto* Layout = new QVBoxLayout(this);
  pcUser = new QTabWidget(this);
  pcUser->setObjectName(QStringLiteral("pcUser"));
  pcUser->addTab(CreateUserTab(), QStringLiteral("User"));
  pcUser->addTab(CreateRolesTab(), QStringLiteral("Roles"));
  pcUser->addTab(CreateAPITab(), QStringLiteral("API"));
  Layout->addWidget(pcUser);
  AddOkCancelRow(this, Layout, btnOK, btnCancel, false);
  FixDialogSize(this);

  // OK accepts the dialog only once the two password boxes match.
  connect(btnOK, &QPushButton::clicked, this, [this] {
    if (CheckPasswords()) accept();
  });
  for (QLineEdit* Edit : {editName, editLogin, editPassword, editVerification})
    connect(Edit, &QLineEdit::textChanged, this, [this] { UpdateControls(); });
  // A key is generated only when the box is empty. Unchecking does not clear it, so turning access
  // off and on again keeps the same key; Save drops it while the box is unchecked.
  connect(cbAPIAccess, &QCheckBox::toggled, this, [this](bool Checked) {
    if (Checked && editAPIKey->text().isEmpty()) editAPIKey->setText(ToQ(NewAPIKey()));
    UpdateControls();
  });
  connect(btnAssign, &QPushButton::clicked, this, [this] { MoveSelected(lbAvailable, lbAssigned); });
  connect(btnRemove, &QPushButton::clicked, this, [this] { MoveSelected(lbAssigned, lbAvailable); });
  connect(lbAvailable, &QListWidget::itemDoubleClicked, this,
          [this] { MoveSelected(lbAvailable, lbAssigned); });
  connect(lbAssigned, &QListWidget::itemDoubleClicked, this,
          [this] { MoveSelected(lbAssigned, lbAvailable); });
  for (QListWidget* List : {lbAvailable, lbAssigned})
    connect(List, &QListWidget::itemSelectionChanged, this, [this] { UpdateRoleButtons(); });
  // Role buttons are refreshed when the tab changes as well as when the selection changes.
  connect(pcUser, &QTabWidget::currentChanged, this, [this] { UpdateRoleButtons(); });
}

QWidget* TfrmEditUser::CreateUserTab() {
  auto* Tab = new QWidget;
  auto* Layout = new QVBoxLayout(Tab);
  auto* Credentials = new QGroupBox(QStringLiteral("Credentials"), Tab);
  auto* CredentialsForm = new QFormLayout(Credentials);
  editLogin = NewEdit(Credentials, "editLogin", 40);
  // Password and verification share a length limit and are masked.
  editPassword = NewEdit(Credentials, "editPassword", 32, true);
  editVerification = NewEdit(Credentials, "editVerification", 32, true);
  CredentialsForm->addRow(QStringLiteral("Login:"), editLogin);
  CredentialsForm->addRow(QStringLiteral("Password:"), editPassword);
  CredentialsForm->addRow(QStringLiteral("Verification:"), editVerification);
  Layout->addWidget(Credentials);

  auto* Information = new QGroupBox(QStringLiteral("Information"), Tab);
  auto* InformationForm = new QFormLayout(Information);
  editName = NewEdit(Information, "editName", 40);
  editDepartment = NewEdit(Information, "editDepartment", 200);
  editEmail = NewEdit(Information, "editEmail", 40);
  editPhone = NewEdit(Information, "editPhone", 40);
  editDescription = NewEdit(Information, "editDescription", 300);
  editName->setMinimumWidth(280);
  InformationForm->addRow(QStringLiteral("Name:"), editName);
  InformationForm->addRow(QStringLiteral("Department:"), editDepartment);
  InformationForm->addRow(QStringLiteral("Email:"), editEmail);
  InformationForm->addRow(QStringLiteral("Phone:"), editPhone);
  InformationForm->addRow(QStringLiteral("Description:"), editDescription);
  Layout->addWidget(Information);
  Layout->addStretch(1);
  return Tab;
}

QWidget* TfrmEditUser::CreateRolesTab() {
  auto* Tab = new QWidget;
  auto* Layout = new QHBoxLayout(Tab);
  auto NewList = [Tab](const char* Name) {
    auto* List = new QListWidget(Tab);
    List->setObjectName(QString::fromLatin1(Name));
    // Extended selection lets several roles move in one step.
    List->setSelectionMode(QAbstractItemView::ExtendedSelection);
    List->setMinimumWidth(150);
    return List;
  };
  auto* Left = new QVBoxLayout;
  Left->addWidget(new QLabel(QStringLiteral("Available Roles"), Tab));
  lbAvailable = NewList("lbAvailable");
  Left->addWidget(lbAvailable);
  auto* Buttons = new QVBoxLayout;
  Buttons->addStretch(1);
  btnAssign = new QPushButton(QStringLiteral("&Assign >>"), Tab);
  btnAssign->setObjectName(QStringLiteral("btnAssign"));
  btnRemove = new QPushButton(QStringLiteral("<< &Remove"), Tab);
  btnRemove->setObjectName(QStringLiteral("btnRemove"));
  Buttons->addWidget(btnAssign);
  Buttons->addWidget(btnRemove);
  Buttons->addStretch(1);
  auto* Right = new QVBoxLayout;
  Right->addWidget(new QLabel(QStringLiteral("User Assigned Roles"), Tab));
  lbAssigned = NewList("lbAssigned");
  Right->addWidget(lbAssigned);
  Layout->addLayout(Left);
  Layout->addLayout(Buttons);
  Layout->addLayout(Right);
  return Tab;
}

QWidget* TfrmEditUser::CreateAPITab() {
  auto* Tab = new QWidget;
  auto* Layout = new QVBoxLayout(Tab);
  auto* Access = new QGroupBox(QStringLiteral("API Access"), Tab);
  auto* Form = new QFormLayout(Access);
  cbAPIAccess = new QCheckBox(QStringLiteral("Enable API Access"), Access);
  cbAPIAccess->setObjectName(QStringLiteral("cbAPIAccess"));
  editAPIKey = new QLineEdit(Access);
  editAPIKey->setObjectName(QStringLiteral("editAPIKey"));
  // Read-only, so a key comes only from NewAPIKey or from the user being edited.
  editAPIKey->setReadOnly(true);
  editAPIKey->setMinimumWidth(280);
  Form->addRow(cbAPIAccess);
  Form->addRow(QStringLiteral("API Key:"), editAPIKey);
  Layout->addWidget(Access);
  Layout->addStretch(1);
  return Tab;
}

void TfrmEditUser::AddRoleItem(QListWidget* List, int64_t ID, const std::string& Name) {
  auto* Item = new QListWidgetItem(ToQ(Name), List);
  Item->setData(RoleRole, QVariant::fromValue(static_cast<qlonglong>(ID)));
}

// The password boxes start empty, so an existing user's password is replaced only if one is typed.
// Example: with roles 1 Admin, 2 Editor and 3 Viewer, and user IDs {3, 7}, Assigned shows Viewer
// and "#7" in the user's order, and Available shows Admin and Editor in FRoles order.
void TfrmEditUser::Load(const TUser& User, bool NewUser) {
  FNewUser = NewUser;
  setWindowTitle(NewUser ? QStringLiteral("New User...") : QStringLiteral("Edit User..."));
  editLogin->setText(ToQ(User.FLogin));
  editPassword->clear();
  editVerification->clear();
  editName->setText(ToQ(User.FName));
  editDepartment->setText(ToQ(User.FDepartment));
  editEmail->setText(ToQ(User.FEmail));
  editPhone->setText(ToQ(User.FPhone));
  editDescription->setText(ToQ(User.FDescription));

  lbAvailable->clear();
  lbAssigned->clear();
  // Only the IDs are taken from the user: its roles may be the window's, which a role-list reply replaces.
  const std::vector<int64_t> Assigned = User.RoleIDs();
  for (const int64_t ID : Assigned) {
    const auto Known =
        std::find_if(FRoles.begin(), FRoles.end(), [&](const TRoleChoice& R) { return R.ID == ID; });
    // A role the list does not know (yet) stays assigned rather than being dropped by a save.
    AddRoleItem(lbAssigned, ID, Known != FRoles.end() ? Known->Name : "#" + std::to_string(ID));
  }
  for (const TRoleChoice& Role : FRoles)
    if (std::find(Assigned.begin(), Assigned.end(), Role.ID) == Assigned.end())
      AddRoleItem(lbAvailable, Role.ID, Role.Name);

  editAPIKey->setText(ToQ(User.FAPIKey));
  {
    // Opening with a key shows it; it does not make a new one.
    const QSignalBlocker Blocker(cbAPIAccess);
    cbAPIAccess->setChecked(!User.FAPIKey.empty());
  }
  // Tab 1 is the Roles tab, so the built-in administrator's roles cannot be changed here.
  const bool BuiltIn = User.FID == BuiltInAdministratorID;
  editDescription->setEnabled(!BuiltIn);
  pcUser->setTabEnabled(1, !BuiltIn);
  // Always opens on the User tab, with the cursor in the login box.
  pcUser->setCurrentIndex(0);
  editLogin->setFocus();
  UpdateControls();
  UpdateRoleButtons();
}

// Only the name is trimmed. The password field gets a digest when a password was typed and an
// empty string otherwise. Role IDs are written in the assigned list's current order.
void TfrmEditUser::Save(TUser& User) const {
  User.FName = FromQ(editName->text().trimmed());
  User.FDescription = FromQ(editDescription->text());
  User.FDepartment = FromQ(editDepartment->text());
  User.FLogin = FromQ(editLogin->text());
  User.FEmail = FromQ(editEmail->text());
  User.FPhone = FromQ(editPhone->text());
  User.FAPIKey = cbAPIAccess->isChecked() ? FromQ(editAPIKey->text()) : std::string();
  User.FPassword =
      editPassword->text().isEmpty() ? std::string() : PasswordDigest(FromQ(editPassword->text()));
  std::vector<int64_t> IDs;
  for (int I = 0; I < lbAssigned->count(); ++I) IDs.push_back(RoleOf(lbAssigned->item(I)));
  User.SetRoleIDs(IDs);
}

bool TfrmEditUser::CheckPasswords() {
  // Two empty boxes match, so an existing user can be saved without a new password.
  if (editPassword->text() == editVerification->text()) return true;
  QMessageBox::warning(this, windowTitle(),
                       QStringLiteral("The given password does not match the verification."),
                       QMessageBox::Ok);
  // On a mismatch the User tab is brought forward so the user can see the box that needs fixing.
  pcUser->setCurrentIndex(0);
  editPassword->setFocus();
  return false;
}

// takeItem and addItem move each item object, so nothing is copied or lost. Moved items are
// deselected. Only the receiving list is re-sorted; the source keeps its order.
void TfrmEditUser::MoveSelected(QListWidget* From, QListWidget* To) {
  const QList<QListWidgetItem*> Selected = From->selectedItems();
  if (Selected.isEmpty()) return;
  for (QListWidgetItem* Item : Selected) {
    From->takeItem(From->row(Item));
    To->addItem(Item);
    Item->setSelected(false);
  }
  // The receiving list is kept in role order.
  std::vector<QListWidgetItem*> Items;
  while (To->count() > 0) Items.push_back(To->takeItem(0));
  std::stable_sort(Items.begin(), Items.end(),
                   [](const QListWidgetItem* A, const QListWidgetItem* B) { return RoleOf(A) < RoleOf(B); });
  for (QListWidgetItem* Item : Items) To->addItem(Item);
  UpdateRoleButtons();
}

void TfrmEditUser::UpdateControls() {
  editAPIKey->setEnabled(cbAPIAccess->isChecked());
  // A new user also needs a password. Whether the verification matches is checked only when OK is
  // clicked.
  btnOK->setEnabled(!IsBlank(editName->text()) && !IsBlank(editLogin->text()) &&
                    (!FNewUser || !IsBlank(editPassword->text())));
}

void TfrmEditUser::UpdateRoleButtons() {
  btnAssign->setEnabled(!lbAvailable->selectedItems().isEmpty());
  btnRemove->setEnabled(!lbAssigned->selectedItems().isEmpty());
}

// User is written only when OK passes the password check; Cancel leaves it untouched.
bool EditUser(QWidget* Parent, TUser& User, bool NewRecord, const TUserRoles& Roles) {
  TfrmEditUser Form(Parent, Roles);
  Form.Load(User, NewRecord);
  if (Form.exec() != QDialog::Accepted) return false;
  Form.Save(User);
  return true;
}
