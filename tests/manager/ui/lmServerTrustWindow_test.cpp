// Encrypted links of the manager: the TLS choice and trusted certificates in config.dat, the login dialog's
// and the sync-server dialog's TLS controls, and the window's trust on first use against a server program
// listening with TLS.
#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "lmConfig.h"
#include "lmEditSyncServer.h"
#include "lmLoginDialog.h"
#include "lmMainWindowSupport.h"
#include "lmvTestCerts.h"
#include "qnTLS.h"

namespace {

const TTestPKI& PKI() {
  static const TTestPKI Instance;
  return Instance;
}

const std::string Pin =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

TEST(ManagerTLSConfigTest, TLSHostsAndTrustedCertificatesRoundTripInAnOwnerOnlyFile) {
  TTempDir Dir;
  TConfig Config(Dir.File("config.dat"));
  Config.Load();
  Config.AddHost("plain.example");
  Config.AddHost("far.example:9596");
  Config.SetHostTLS("far.example:9596", true);
  Config.SetHostTLS("gone.example", true);  // not a remembered host: not kept
  ASSERT_TRUE(Config.FTrustedServers.Trust("far.example", 9596, Pin));
  Config.Save();
  struct stat Status {};
  ASSERT_EQ(::stat(Config.FileName().c_str(), &Status), 0);
  EXPECT_EQ(Status.st_mode & 0777, 0600u);

  TConfig Again(Config.FileName());
  Again.Load();
  EXPECT_EQ(Again.FHosts, Config.FHosts);
  EXPECT_TRUE(Again.HostUsesTLS("FAR.example:9596"));
  EXPECT_FALSE(Again.HostUsesTLS("plain.example"));
  EXPECT_FALSE(Again.HostUsesTLS("gone.example"));
  EXPECT_EQ(Again.FTrustedServers.Fingerprint("far.example", 9596), Pin);

  // Turning TLS off for a host and forgetting its certificate is saved as well.
  Again.SetHostTLS("far.example:9596", false);
  Again.FTrustedServers.Forget("far.example", 9596);
  Again.Save();
  TConfig Third(Config.FileName());
  Third.Load();
  EXPECT_FALSE(Third.HostUsesTLS("far.example:9596"));
  EXPECT_EQ(Third.FTrustedServers.Count(), 0u);
}

TEST(ManagerTLSDialogTest, LoginDialogFollowsTheHostsTLSChoiceAndForgetsATrustedCertificate) {
  TfrmLogin Form(nullptr);
  TLoginValues Values;
  Values.Hosts = {"far.example:9596", "plain.example"};
  Values.TLSHosts = {"FAR.example:9596"};
  Values.TrustedFingerprint = [](const std::string& Host) {
    return Host == "far.example:9596" ? Pin : std::string();
  };
  Form.Load(Values);
  EXPECT_TRUE(Form.cbTLS->isChecked());
  EXPECT_FALSE(Form.lblFingerprint->isHidden());
  EXPECT_EQ(
      Form.lblFingerprint->text().remove(QLatin1Char('\n')).right(static_cast<int>(Pin.size())).toStdString(),
      Pin);
  Form.cbHost->setEditText("plain.example");
  EXPECT_FALSE(Form.cbTLS->isChecked());
  EXPECT_TRUE(Form.lblFingerprint->isHidden());
  EXPECT_TRUE(Form.btnForgetCertificate->isHidden());
  // A host not remembered keeps what the user ticked.
  Form.cbTLS->setChecked(true);
  Form.cbHost->setEditText("new.example:9596");
  EXPECT_TRUE(Form.cbTLS->isChecked());

  Form.cbHost->setEditText("far.example:9596");
  Form.btnForgetCertificate->click();
  EXPECT_TRUE(Form.lblFingerprint->isHidden());
  TLoginValues Chosen;
  Form.Save(Chosen);
  EXPECT_TRUE(Chosen.UseTLS);
  EXPECT_TRUE(Chosen.ForgetFingerprint);
  // Forgetting was meant for the host shown: choosing another host drops it.
  Form.cbHost->setEditText("plain.example");
  Form.Save(Chosen);
  EXPECT_FALSE(Chosen.ForgetFingerprint);
  EXPECT_FALSE(Chosen.UseTLS);
}

TEST(ManagerTLSDialogTest, SyncServerDialogEditsTheTLSChoiceAndOnlyAReadablePin) {
  TfrmSyncServer Form(nullptr);
  TSyncServer Server;
  Server.FName = "far";
  Server.FHost = "far.example";
  Server.FPort = 9596;
  Server.FTLS = true;
  Server.FTLSFingerprint = Pin;
  Form.Load(Server, false, {});
  EXPECT_TRUE(Form.cbTLS->isChecked());
  EXPECT_EQ(Form.editFingerprint->text().toStdString(), Pin);
  EXPECT_TRUE(Form.btnOK->isEnabled());

  for (const char* Bad :
       {"AB:CD", "xyz",
        "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67"}) {
    Form.editFingerprint->setText(Bad);
    EXPECT_FALSE(Form.btnOK->isEnabled()) << Bad;
    EXPECT_FALSE(Form.lblFingerprintProblem->isHidden()) << Bad;
  }
  // Lower case without colons is read, and saved in the colon form.
  std::string Bare;
  for (char C : Pin)
    if (C != ':') Bare += static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  Form.editFingerprint->setText(QString::fromStdString(" " + Bare + " "));
  EXPECT_TRUE(Form.btnOK->isEnabled());
  EXPECT_TRUE(Form.lblFingerprintProblem->isHidden());
  Form.cbTLS->setChecked(false);
  EXPECT_FALSE(Form.editFingerprint->isEnabled());
  TSyncServer Saved;
  Form.Save(Saved);
  EXPECT_FALSE(Saved.FTLS);
  EXPECT_EQ(Saved.FTLSFingerprint, Pin);

  // A new entry is plain with nothing pinned.
  Form.Load({}, true, {});
  EXPECT_FALSE(Form.cbTLS->isChecked());
  EXPECT_TRUE(Form.editFingerprint->text().isEmpty());
}

// A server program whose TLS listener presents Certificate on TLSPort (kept across restarts).
struct TTLSServer {
  explicit TTLSServer(const TTestCertificate& Certificate) : TLSPort(FindFreeTCPPort()) {
    Server.SetSetting("TLSPort", std::to_string(TLSPort));
    Use(Certificate);
  }
  void Use(const TTestCertificate& Certificate) {
    Server.SetSetting("TLSCertificateFile", Certificate.CertificateFile);
    Server.SetSetting("TLSPrivateKeyFile", Certificate.PrivateKeyFile);
  }
  bool Start() {
    const size_t Before = Server.CountLog(Listening());
    return Server.Start() && Server.WaitForLog(Listening(), 10000, Before + 1);
  }
  std::string Listening() const {
    return "Starting Vidarc TLS on TCP port " + std::to_string(TLSPort) + ": Success.";
  }
  std::string HostText() const { return "127.0.0.1:" + std::to_string(TLSPort); }

  TServerProcess Server;
  const uint16_t TLSPort;
};

void QueueTLSLogin(TScriptedWindow& Window, const std::string& Host) {
  TLoginValues Values;
  Values.Host = Host;
  Values.UserName = "Admin";
  Values.Password = PasswordDigest("tulip");
  Values.UseTLS = true;
  Window.Logins.push_back(Values);
}

// The test CA is in no system store, so its server certificate is unverified: the user is shown its
// fingerprint and asked; trusted once, it is the pin from then on; a different certificate at that address is
// refused with a warning, never asked about again.
TEST(ManagerTrustOnFirstUseTest, AskedOnceThenPinnedAndAChangedCertificateIsRefused) {
  ASSERT_TRUE(PKI().Ok()) << PKI().Error();
  TTLSServer TLS(PKI().Server);
  ASSERT_TRUE(TLS.Start()) << TLS.Server.LastError();
  TTempDir Files;
  const std::string ConfigFile = Files.File("config.dat");
  {
    // Declined: no link, nothing kept, the login dialog again with the reason.
    TScriptedWindow Window(ConfigFile);
    Window.Answers.push_back(QMessageBox::No);
    QueueTLSLogin(Window, TLS.HostText());
    ASSERT_TRUE(WaitUntil([&] { return Window.LoginDialogs == 2; }, 20000));
    ASSERT_EQ(Window.Messages.size(), 1u);
    EXPECT_NE(Window.Messages[0].find(PKI().Server.Fingerprint), std::string::npos) << Window.Messages[0];
    EXPECT_NE(Window.Offered.Reason.find("was not trusted"), std::string::npos) << Window.Offered.Reason;
    EXPECT_FALSE(Window.Window.IsConnected());
    EXPECT_EQ(Window.Window.Config().FTrustedServers.Count(), 0u);
  }
  {
    // Accepted: the window connects, and the fingerprint is in config.dat for that address at once.
    TScriptedWindow Window(ConfigFile);
    Window.Answers.push_back(QMessageBox::Yes);
    QueueTLSLogin(Window, TLS.HostText());
    ASSERT_TRUE(Window.WaitLoggedIn()) << TLS.Server.LogText();
    EXPECT_TRUE(Window.Window.Client().Client().IsTLS());
    TConfig Saved(ConfigFile);
    Saved.Load();
    EXPECT_EQ(Saved.FTrustedServers.Fingerprint("127.0.0.1", TLS.TLSPort), PKI().Server.Fingerprint);
    EXPECT_TRUE(Saved.HostUsesTLS(TLS.HostText()));
  }
  {
    // Next time the pin is used: no question at all.
    TScriptedWindow Window(ConfigFile);
    QueueTLSLogin(Window, TLS.HostText());
    ASSERT_TRUE(Window.WaitLoggedIn());
    EXPECT_TRUE(Window.Messages.empty());
  }
  // The server now presents another certificate: with a pin held for the address, it is refused outright.
  TLS.Server.Stop();
  TLS.Use(PKI().SelfSigned);
  ASSERT_TRUE(TLS.Start()) << TLS.Server.LastError();
  {
    TScriptedWindow Window(ConfigFile);
    Window.Answers.push_back(QMessageBox::Yes);  // would trust it, were it asked
    QueueTLSLogin(Window, TLS.HostText());
    ASSERT_TRUE(WaitUntil([&] { return Window.LoginDialogs == 2; }, 20000));
    ASSERT_EQ(Window.Messages.size(), 1u);
    EXPECT_NE(Window.Messages[0].find("is not the one you trusted before"), std::string::npos)
        << Window.Messages[0];
    EXPECT_NE(Window.Messages[0].find(PKI().SelfSigned.Fingerprint), std::string::npos);
    EXPECT_EQ(Window.Messages[0].find("Trust this certificate"), std::string::npos) << "asked again";
    EXPECT_FALSE(Window.Window.IsConnected());
    EXPECT_NE(Window.Offered.Reason.find("has changed"), std::string::npos) << Window.Offered.Reason;
    EXPECT_EQ(Window.Window.Config().FTrustedServers.Fingerprint("127.0.0.1", TLS.TLSPort),
              PKI().Server.Fingerprint);
  }
}

}  // namespace
