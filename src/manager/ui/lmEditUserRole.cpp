/*
 * Builds a modal form for one user role: name, description and four rights check boxes. Load fills
 * it from a record and Save copies the values back. EditUserRole runs Load, exec and Save in that
 * order, so the record changes only when the user presses OK. OK stays disabled while the name is
 * blank.
 */
#include "lmEditUserRole.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "lmDialogTools.h"

TfrmEditUserRole::TfrmEditUserRole(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmEditUserRole"));
  auto* Layout = new QVBoxLayout(this);
  auto* Form = new QFormLayout;
  editName = new QLineEdit(this);
  editName->setObjectName(QStringLiteral("editName"));
  editName->setMinimumWidth(280);
  editDescription = new QLineEdit(this);
  editDescription->setObjectName(QStringLiteral("editDescription"));
  Form->addRow(QStringLiteral("Name:"), editName);
  Form->addRow(QStringLiteral("Description:"), editDescription);
  Layout->addLayout(Form);

  auto* Rights = new QGroupBox(QStringLiteral("Rights"), this);
  auto* Grid = new QGridLayout(Rights);
  // Each box is parented to the group box, so Qt frees it along with the dialog.
  auto NewCheck = [Rights](const char* Name, const char* Caption) {
    auto* Box = new QCheckBox(QString::fromLatin1(Caption), Rights);
    Box->setObjectName(QString::fromLatin1(Name));
    return Box;
  };
  cbTrim = NewCheck("cbTrim", "Trim");
  cbDelete = NewCheck("cbDelete", "Delete");
  cbSync = NewCheck("cbSync", "Sync");
  cbAdmin = NewCheck("cbAdmin", "Administrator");
  Grid->addWidget(cbTrim, 0, 0);
  Grid->addWidget(cbDelete, 0, 1);
  Grid->addWidget(cbSync, 1, 0);
  Grid->addWidget(cbAdmin, 1, 1);
  Layout->addWidget(Rights);
  AddOkCancelRow(this, Layout, btnOK, btnCancel);
  FixDialogSize(this);

  // UpdateControls dereferences btnOK, so these connections come after AddOkCancelRow has set it.
  connect(editName, &QLineEdit::textChanged, this, [this] { UpdateControls(); });
  connect(editDescription, &QLineEdit::textChanged, this, [this] { UpdateControls(); });
}

void TfrmEditUserRole::Load(const TUserRole& Role, bool NewRole) {
  setWindowTitle(NewRole ? QStringLiteral("New User Role...") : QStringLiteral("Edit User Role..."));
  // A new role starts with empty name and description whatever Role holds, while the four rights
  // below are still taken from Role, so a fresh record's defaults carry over.
  editName->setText(NewRole ? QString() : ToQ(Role.FName));
  editDescription->setText(NewRole ? QString() : ToQ(Role.FDescription));
  cbTrim->setChecked(Role.FTrimAccess);
  cbDelete->setChecked(Role.FDeleteAccess);
  cbSync->setChecked(Role.FSyncAccess);
  cbAdmin->setChecked(Role.FAdminAccess);
  // Called directly because setting an already empty box emits no textChanged, and a new role must
  // start with OK disabled.
  UpdateControls();
}

void TfrmEditUserRole::Save(TUserRole& Role) const {
  // Only the name is trimmed: "  Editors " is stored as "Editors"; the description is kept as
  // typed.
  Role.FName = FromQ(editName->text().trimmed());
  Role.FDescription = FromQ(editDescription->text());
  Role.FTrimAccess = cbTrim->isChecked();
  Role.FDeleteAccess = cbDelete->isChecked();
  Role.FSyncAccess = cbSync->isChecked();
  Role.FAdminAccess = cbAdmin->isChecked();
}

void TfrmEditUserRole::UpdateControls() { btnOK->setEnabled(!IsBlank(editName->text())); }

bool EditUserRole(QWidget* Parent, TUserRole& Role, bool NewRecord) {
  TfrmEditUserRole Form(Parent);
  Form.Load(Role, NewRecord);
  // Cancel returns before Save, so Role is left exactly as it came in.
  if (Form.exec() != QDialog::Accepted) return false;
  Form.Save(Role);
  return true;
}
