/*
 * Edits a project's name in a one-field dialog; OK is enabled only while the name is not blank.
 * EditProject fills the dialog, runs it modally and writes the trimmed name back only when the
 * user confirms.
 */
#include "lmEditProject.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "lmDialogTools.h"

TfrmProject::TfrmProject(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmProject"));
  auto* Layout = new QVBoxLayout(this);
  auto* Form = new QFormLayout;
  editName = new QLineEdit(this);
  editName->setObjectName(QStringLiteral("editName"));
  editName->setMinimumWidth(280);
  Form->addRow(QStringLiteral("Name:"), editName);
  Layout->addLayout(Form);
  AddOkCancelRow(this, Layout, btnOK, btnCancel);
  FixDialogSize(this);
  connect(editName, &QLineEdit::textChanged, this, [this] { UpdateControls(); });
}

void TfrmProject::Load(const TProject& Project, bool NewProject) {
  setWindowTitle(NewProject ? QStringLiteral("New Project...") : QStringLiteral("Edit Project..."));
  editName->setText(NewProject ? QStringLiteral("Project") : ToQ(Project.FName));
  UpdateControls();
}

// Trimmed when saved, so surrounding spaces never reach FName.
void TfrmProject::Save(TProject& Project) const { Project.FName = FromQ(editName->text().trimmed()); }

void TfrmProject::UpdateControls() { btnOK->setEnabled(!IsBlank(editName->text())); }

// Project is written only on OK; Cancel leaves it untouched.
bool EditProject(QWidget* Parent, TProject& Project, bool NewRecord) {
  TfrmProject Form(Parent);
  Form.Load(Project, NewRecord);
  if (Form.exec() != QDialog::Accepted) return false;
  Form.Save(Project);
  return true;
}
