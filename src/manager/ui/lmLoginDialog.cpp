/*
 * Shows the login form: remembered hosts, a TLS choice, the trusted certificate with a forget
 * button, user name, password and the save flag. Load fills it from TLoginValues and Save writes
 * the choices back; ExecuteLoginDialog runs the two around exec. Signal handlers keep the TLS box
 * and the fingerprint display in step with the host text. Each change to the password box replaces
 * FPassword with a digest of the box text. FLoading stops Load's own text changes from doing that.
 */
#include "lmLoginDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "lmDialogTools.h"
#include "lmSecrets.h"

TfrmLogin::TfrmLogin(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("frmLogin"));
  setWindowTitle(QStringLiteral("Connect to Vidarc server..."));
  auto* Layout = new QVBoxLayout(this);
  lblReason = new QLabel(this);
  lblReason->setObjectName(QStringLiteral("lblReason"));
  lblReason->setWordWrap(true);
  lblReason->setStyleSheet(QStringLiteral("color: #b00000;"));
  lblReason->hide();
  Layout->addWidget(lblReason);

  auto* Server = new QGroupBox(QStringLiteral("Server"), this);
  auto* ServerForm = new QFormLayout(Server);
  cbHost = new QComboBox(Server);
  cbHost->setObjectName(QStringLiteral("cbHost"));
  cbHost->setEditable(true);
  // A typed host is not added to the list, so findText in HostChanged matches only remembered
  // hosts.
  cbHost->setInsertPolicy(QComboBox::NoInsert);
  cbHost->setMinimumWidth(240);
  ServerForm->addRow(QStringLiteral("Host:"), cbHost);
  cbTLS = new QCheckBox(QStringLiteral("Encrypted link (TLS)"), Server);
  cbTLS->setObjectName(QStringLiteral("cbTLS"));
  ServerForm->addRow(QString(), cbTLS);
  lblFingerprint = new QLabel(Server);
  lblFingerprint->setObjectName(QStringLiteral("lblFingerprint"));
  lblFingerprint->setWordWrap(true);
  lblFingerprint->setTextInteractionFlags(Qt::TextSelectableByMouse);
  btnForgetCertificate = new QPushButton(QStringLiteral("Forget Certificate"), Server);
  btnForgetCertificate->setObjectName(QStringLiteral("btnForgetCertificate"));
  ServerForm->addRow(lblFingerprint);
  ServerForm->addRow(QString(), btnForgetCertificate);
  // Both stay hidden until HostChanged finds a fingerprint for the host.
  lblFingerprint->hide();
  btnForgetCertificate->hide();
  Layout->addWidget(Server);

  auto* Login = new QGroupBox(QStringLiteral("Login"), this);
  auto* LoginForm = new QFormLayout(Login);
  editUserName = new QLineEdit(Login);
  editUserName->setObjectName(QStringLiteral("editUserName"));
  LoginForm->addRow(QStringLiteral("User Name:"), editUserName);
  editPassword = new QLineEdit(Login);
  editPassword->setObjectName(QStringLiteral("editPassword"));
  editPassword->setEchoMode(QLineEdit::Password);
  LoginForm->addRow(QStringLiteral("Password:"), editPassword);
  Layout->addWidget(Login);

  cbSavePassword = new QCheckBox(QStringLiteral("Save password"), this);
  cbSavePassword->setObjectName(QStringLiteral("cbSavePassword"));
  Layout->addWidget(cbSavePassword);
  AddOkCancelRow(this, Layout, btnOK, btnCancel);
  FixDialogSize(this);

  connect(cbHost, &QComboBox::editTextChanged, this, [this] {
    FForgetFingerprint = false;  // meant for the host that was shown
    HostChanged();
    UpdateControls();
  });
  connect(btnForgetCertificate, &QPushButton::clicked, this, [this] {
    // Takes effect on OK; the next link to this host shows its certificate and asks again.
    FForgetFingerprint = true;
    HostChanged();
  });
  connect(editUserName, &QLineEdit::textChanged, this, [this] { UpdateControls(); });
  // The digest is recomputed from the whole box text on every change, not per keystroke.
  connect(editPassword, &QLineEdit::textChanged, this, [this](const QString& Text) {
    // The box may hold the placeholder of a saved digest; only what the user types replaces that digest.
    if (!FLoading) FPassword = PasswordDigest(FromQ(Text));
    UpdateControls();
  });
}

void TfrmLogin::Load(const TLoginValues& Values) {
  // Without this flag, setting the placeholder text below would replace the saved digest with a
  // digest of the placeholder.
  FLoading = true;
  FTLSHosts = Values.TLSHosts;
  FTrustedFingerprint = Values.TrustedFingerprint;
  // A forget request from an earlier run of Load does not carry over.
  FForgetFingerprint = false;
  // Cleared first so that loading twice does not list the hosts twice.
  cbHost->clear();
  for (const std::string& Host : Values.Hosts) cbHost->addItem(ToQ(Host));
  cbHost->setEditText(Values.Hosts.empty() ? QString() : ToQ(Values.Hosts.front()));
  editUserName->setText(ToQ(Values.UserName));
  FPassword = Values.Password;
  // The placeholder is shown only when a digest was saved, so the non-blank check in
  // UpdateControls lets OK through without retyping.
  editPassword->setText(Values.Password.empty() ? QString() : ToQ(Values.PasswordPlaceholder));
  cbSavePassword->setChecked(Values.SavePassword);
  lblReason->setText(ToQ(Values.Reason));
  lblReason->setVisible(!Values.Reason.empty());
  FLoading = false;
  // Run once more after FLoading is cleared, since the texts set above may have matched the old
  // ones and emitted nothing.
  HostChanged();
  UpdateControls();
}

void TfrmLogin::Save(TLoginValues& Values) const {
  Values.Host = FromQ(cbHost->currentText());
  Values.UserName = FromQ(editUserName->text());
  // The digest, not the box text, which may be the placeholder.
  Values.Password = FPassword;
  Values.SavePassword = cbSavePassword->isChecked();
  Values.UseTLS = cbTLS->isChecked();
  Values.ForgetFingerprint = FForgetFingerprint;
}

void TfrmLogin::HostChanged() {
  // Trimmed, so " host " compares equal to "host".
  const QString Host = cbHost->currentText().trimmed();
  const auto Remembered = [&Host](const std::string& Item) {
    return ToQ(Item).compare(Host, Qt::CaseInsensitive) == 0;
  };
  // The comparison ignores case: typing "SERVER1" when "server1" is in FTLSHosts checks TLS.
  if (std::any_of(FTLSHosts.begin(), FTLSHosts.end(), Remembered)) {
    cbTLS->setChecked(true);
  } else if (cbHost->findText(Host, Qt::MatchFixedString) >= 0) {
    // Another remembered host was reached in the clear; a new host text keeps what the user chose.
    cbTLS->setChecked(false);
  }
  // With no callback, or after Forget, the text is empty and the label and button hide; this is
  // how Forget hides its own button. A 95-character text splits into characters 0–47 and 48–94; a
  // shorter one leaves the second line empty.
  const std::string Fingerprint =
      FTrustedFingerprint && !FForgetFingerprint ? FTrustedFingerprint(FromQ(Host)) : std::string();
  // 95 characters without a blank: in two lines of 16 bytes each, or the dialog grows very wide.
  lblFingerprint->setText(ToQ("Trusted certificate (SHA-256):\n" + Fingerprint.substr(0, 48) + "\n" +
                              (Fingerprint.size() > 48 ? Fingerprint.substr(48) : std::string())));
  lblFingerprint->setVisible(!Fingerprint.empty());
  btnForgetCertificate->setVisible(!Fingerprint.empty());
}

void TfrmLogin::UpdateControls() {
  // All three boxes must be non-blank; the password placeholder counts as filled.
  btnOK->setEnabled(!IsBlank(cbHost->currentText()) && !IsBlank(editUserName->text()) &&
                    !IsBlank(editPassword->text()));
}

void TfrmLogin::FocusFirstEmpty() {
  // Checks for emptiness only, so a host of blanks counts as filled here although UpdateControls
  // treats it as blank.
  if (cbHost->currentText().isEmpty())
    cbHost->setFocus();
  else if (editUserName->text().isEmpty())
    editUserName->setFocus();
  else
    editPassword->setFocus();
}

void TfrmLogin::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  // After the dialog's own first focus has been given.
  QTimer::singleShot(0, this, [this] { FocusFirstEmpty(); });
}

bool ExecuteLoginDialog(QWidget* Parent, TLoginValues& Values) {
  TfrmLogin Form(Parent);
  Form.Load(Values);
  // On Cancel, Values keeps everything it came with, including the saved digest.
  if (Form.exec() != QDialog::Accepted) return false;
  Form.Save(Values);
  return true;
}
