// Helpers of the main window's tests: the QApplication made before the model helpers' QCoreApplication, and
// a window whose message boxes and login dialog answer from a script, logged in to a server program.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QTreeView>
#include <QTreeWidget>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

// Comes before the model helpers' environment (this inline variable is defined first in every program that
// includes this header), so the window finds a QApplication.
class TWidgetsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int Argc = 1;
    static char Name[] = "lmMainWindowTest";
    static char* Argv[] = {Name, nullptr};
    // Window state goes to a folder of the test's own, never to the user's settings.
    static std::string ConfigHome =
        (std::filesystem::temp_directory_path() / ("lmMainWindowTest-" + std::to_string(::getpid())))
            .string();
    ::setenv("XDG_CONFIG_HOME", ConfigHome.c_str(), 1);
    if (QCoreApplication::instance() == nullptr) new QApplication(Argc, Argv);
  }
};
inline const ::testing::Environment* const WidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new TWidgetsEnvironment);

#include "MainUnit.h"
#include "lmClipTreeModel.h"
#include "lmManagerServerSupport.h"
#include "lmSecrets.h"

// The window with scripted answers instead of a person.
struct TScriptedWindow {
  explicit TScriptedWindow(const std::string& ConfigFile) : Window(ConfigFile) {
    Window.FOnMessageBox = [this](QMessageBox::Icon, const QString& Text, QMessageBox::StandardButtons,
                                  QMessageBox::StandardButton Default) {
      Messages.push_back(Text.toStdString());
      if (Answers.empty()) return Default;
      const QMessageBox::StandardButton Answer = Answers.front();
      Answers.pop_front();
      return Answer;
    };
    Window.FOnLoginDialog = [this](QWidget*, TLoginValues& Values) {
      ++LoginDialogs;
      Offered = Values;
      if (Logins.empty()) return false;
      const TLoginValues Chosen = Logins.front();
      Logins.pop_front();
      Values.Host = Chosen.Host;
      Values.UserName = Chosen.UserName;
      Values.SavePassword = Chosen.SavePassword;
      Values.UseTLS = Chosen.UseTLS;
      Values.ForgetFingerprint = Chosen.ForgetFingerprint;
      if (!Chosen.Password.empty()) Values.Password = Chosen.Password;
      return true;
    };
    Window.resize(1280, 800);
    Window.show();
  }

  // Queues a login the dialog answers with; Password is typed (empty keeps what the dialog was given).
  void QueueLogin(const std::string& Host, const std::string& User, const std::string& Password,
                  bool Save = false) {
    TLoginValues Values;
    Values.Host = Host;
    Values.UserName = User;
    Values.Password = Password.empty() ? std::string() : PasswordDigest(Password);
    Values.SavePassword = Save;
    Logins.push_back(Values);
  }

  bool WaitLoggedIn() {
    return WaitUntil([&] { return Window.IsConnected(); });
  }

  // The names below the page tree's root.
  std::vector<std::string> PageNames() const {
    std::vector<std::string> Names;
    QTreeWidget* Tree = const_cast<TfrmMain&>(Window).PageTree();
    if (Tree->topLevelItemCount() == 0) return Names;
    for (int I = 0; I < Tree->topLevelItem(0)->childCount(); ++I)
      Names.push_back(Tree->topLevelItem(0)->child(I)->text(0).toStdString());
    return Names;
  }

  // Shows the clips page and waits until the first rows are there.
  bool ShowClips(int Rows) {
    Window.ShowPage(ntClips);
    return WaitUntil([&] { return Window.ClipModel().RootCount() == Rows && Cell(0, ccName) != ""; });
  }

  std::string Cell(int Row, int Column) {
    TClipTreeModel& Model = Window.ClipModel();
    return Model.index(Row, Column).data().toString().toStdString();
  }

  TfrmMain Window;
  std::vector<std::string> Messages;
  std::deque<QMessageBox::StandardButton> Answers;
  std::deque<TLoginValues> Logins;
  TLoginValues Offered;
  int LoginDialogs = 0;
};
