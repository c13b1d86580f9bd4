// Helpers of the manager's widget tests: one QApplication for the program (included before the model's test
// support so that it exists before anything asks for a QCoreApplication), answering the message boxes a
// dialog opens, and screenshots when LMV_MANAGER_SCREENSHOTS names a folder.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <cstdlib>
#include <memory>
#include <string>

class TWidgetEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);  // a screenshot run under Xvfb sets it to xcb
    static int Argc = 1;
    static char Name[] = "lmManagerUiTest";
    static char* Argv[] = {Name, nullptr};
    if (QCoreApplication::instance() == nullptr) FApplication = std::make_unique<QApplication>(Argc, Argv);
  }
  void TearDown() override { FApplication.reset(); }

 private:
  std::unique_ptr<QApplication> FApplication;
};

inline const ::testing::Environment* const WidgetEnvironment =
    ::testing::AddGlobalTestEnvironment(new TWidgetEnvironment);

template <typename T>
T* Find(const QWidget& Parent, const char* Name) {
  T* Child = Parent.findChild<T*>(QString::fromLatin1(Name));
  EXPECT_NE(Child, nullptr) << Name;
  return Child;
}

// What a message box said and which button answered it.
struct TMessageBoxAnswer {
  QString Text;
  bool Shown = false;
};

// Answers the next modal message box (within TimeoutMs) with Button, recording its text. Call before the
// action that opens the box; the answer runs from the event loop the box starts.
inline std::shared_ptr<TMessageBoxAnswer> AnswerNextMessageBox(QMessageBox::StandardButton Button,
                                                               int TimeoutMs = 5000) {
  auto Answer = std::make_shared<TMessageBoxAnswer>();
  auto* Timer = new QTimer;
  auto Started = std::make_shared<int>(0);
  QObject::connect(Timer, &QTimer::timeout, [Answer, Timer, Button, Started, TimeoutMs] {
    *Started += 10;
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (Box == nullptr) {
      if (*Started < TimeoutMs) return;
    } else {
      Answer->Shown = true;
      Answer->Text = Box->text();
      if (QAbstractButton* Pressed = Box->button(Button)) Pressed->click();
      else Box->reject();
    }
    Timer->stop();
    Timer->deleteLater();
  });
  Timer->start(10);
  return Answer;
}

// Runs Dialog modally and, once it shows, calls Drive with it (which should close it); a dialog still open
// after TimeoutMs is rejected so that a failing test does not hang. Returns exec()'s result.
template <typename TDrive>
int ExecDriven(QDialog& Dialog, TDrive Drive, int TimeoutMs = 5000) {
  QTimer Guard;
  Guard.setSingleShot(true);
  QObject::connect(&Guard, &QTimer::timeout, &Dialog, [&Dialog] {
    ADD_FAILURE() << "dialog left open: " << Dialog.windowTitle().toStdString();
    Dialog.reject();
  });
  Guard.start(TimeoutMs);
  QTimer::singleShot(0, &Dialog, [&Dialog, Drive] { Drive(Dialog); });
  return Dialog.exec();
}

// Drives the next modal dialog that an opener (EditUser, EditProject, ...) creates: Drive gets it once it is
// shown, cast to TForm, and should close it; a dialog still open after TimeoutMs is rejected.
template <typename TForm, typename TDrive>
void DriveNextDialog(TDrive Drive, int TimeoutMs = 5000) {
  auto* Timer = new QTimer;
  auto Waited = std::make_shared<int>(0);
  QObject::connect(Timer, &QTimer::timeout, [Timer, Drive, Waited, TimeoutMs] {
    *Waited += 10;
    auto* Form = qobject_cast<TForm*>(QApplication::activeModalWidget());
    if (Form == nullptr && *Waited < TimeoutMs) return;
    Timer->stop();
    Timer->deleteLater();
    if (Form == nullptr) {
      ADD_FAILURE() << "no dialog opened";
      return;
    }
    QTimer::singleShot(TimeoutMs, Form, [Form] {
      if (!Form->isVisible()) return;
      ADD_FAILURE() << "dialog left open: " << Form->windowTitle().toStdString();
      Form->reject();
    });
    Drive(*Form);
  });
  Timer->start(10);
}

// Saves Widget as Name.png in the screenshot folder, when one is given.
inline void Screenshot(QWidget& Widget, const char* Name) {
  const char* Folder = std::getenv("LMV_MANAGER_SCREENSHOTS");
  if (Folder == nullptr || *Folder == '\0') return;
  const bool WasVisible = Widget.isVisible();
  if (!WasVisible) Widget.show();
  QApplication::processEvents();
  Widget.grab().save(QString::fromLocal8Bit(Folder) + QLatin1Char('/') + QLatin1String(Name) +
                     QStringLiteral(".png"));
  if (!WasVisible) Widget.hide();
}
