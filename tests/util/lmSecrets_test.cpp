/*
 * Checks the secrets accessors and digests. With no settings file the built-in defaults come back,
 * and a [Secrets] section replaces only the keys it names. Each digest must equal StringMD5 of the
 * concatenated inputs.
 */
#include "lmSecrets.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "lmvTestSupport.h"
#include "qnHash.h"

// Each test gets a fresh temporary directory, and LMVIDARC_CONFIG points at a settings file there
// that exists only if the test writes it.
class SecretsTest : public testing::Test {
protected:
  void SetUp() override { ::setenv("LMVIDARC_CONFIG", Dir.File("lmvidarc.conf").c_str(), 1); }
  // Removing the variable keeps later tests from reading a path in a directory that is gone.
  void TearDown() override { ::unsetenv("LMVIDARC_CONFIG"); }
  TTempDir Dir;
};

TEST_F(SecretsTest, BuiltInDefaultsApplyWithoutASettingsFile) {
  EXPECT_EQ(HandshakeKey(), "Vd7#kQ2");
  EXPECT_EQ(MonitorKey(), "Mn8$wR4z");
  EXPECT_EQ(LoginDigestPrefix(), "!");
  EXPECT_EQ(InitialPassword(), "tulip");
}

TEST_F(SecretsTest, TheSettingsFileOverridesEachSecret) {
  ASSERT_TRUE(WriteWholeFile(Dir.File("lmvidarc.conf"), "[Secrets]\nHandshakeKey=Other12\nInitialPassword=rose\n"));
  EXPECT_EQ(HandshakeKey(), "Other12");
  EXPECT_EQ(InitialPassword(), "rose");
  // MonitorKey is absent from the written section, so its default survives the override.
  EXPECT_EQ(MonitorKey(), "Mn8$wR4z");
}

TEST_F(SecretsTest, DigestsAreMD5OfTheUtf16TextInUpperCaseHex) {
  const std::string UID = "{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}";
  EXPECT_EQ(HandshakeAnswer(UID), StringMD5("Vd7#kQ2" + UID));
  EXPECT_EQ(PasswordDigest("abc"), StringMD5("abc"));
  // An MD5 digest in hex is 16 bytes at two characters each, so 32 characters.
  EXPECT_EQ(PasswordDigest("abc").size(), 32u);
  // Order matters: prefix first, then the password digest, then the UID.
  EXPECT_EQ(LoginPasswordDigest(PasswordDigest("abc"), UID), StringMD5("!" + PasswordDigest("abc") + UID));
}
