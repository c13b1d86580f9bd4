// /metrics as Prometheus scrapes it: off unless the settings switch it on, valid exposition text (promtool),
// and counters that follow an upload and a search.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <regex>
#include <string>

#include "lmAdminSupport.h"
#include "lmHttpTestSupport.h"
#include "lmServerProcess.h"
#include "lmServerTestSupport.h"

using namespace httptest;

namespace {

// Loads the file first so that its other values, such as the certificate names, survive the save;
// the test that flips this value restarts the interface before reading /metrics again.
bool WriteMetricsSetting(const std::string& Value) {
  TSettingsFile Settings(TSettingsFile::MachinePath());
  Settings.Load();
  Settings.WriteString("Quillon\\lmVidarc", "HTTPMetrics", Value);
  return Settings.Save();
}

// Every sample of the exposition by its name and labels as written ("lmvidarc_packets_total{command=\"x\"}").
std::map<std::string, double> Samples(const std::string& Text) {
  // Example: the row lmvidarc_packets_total{command="login"} 3 is kept under that whole name with
  // its labels and the value 3; a repeated name replaces the earlier value.
  std::map<std::string, double> Result;
  // A name, optional labels in braces, one space and a value ending the row, so rows that carry a
  // timestamp are skipped; it is static, so it is built once.
  static const std::regex Line(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*(\{[^}]*\})?) (\S+)$)");
  size_t Start = 0;
  while (Start < Text.size()) {
    size_t End = Text.find('\n', Start);
    if (End == std::string::npos) End = Text.size();
    const std::string Row = Text.substr(Start, End - Start);
    std::smatch Match;
    // Comment rows are skipped; "+Inf" on the next line is turned into a large finite value rather
    // than parsed.
    if (!Row.empty() && Row[0] != '#' && std::regex_match(Row, Match, Line))
      Result[Match[1]] = Match[3] == "+Inf" ? 1e300 : std::stod(Match[3]);
    Start = End + 1;
  }
  return Result;
}

class MetricsTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // ASSERT_TRUE inside the lambda returns only from the lambda, not from SetUpTestSuite.
    Fixture = new TTestServer([](TVidarcServer&) { ASSERT_TRUE(WriteMetricsSetting("1")); });
    ASSERT_TRUE(Fixture->Started());
    Admin = ConnectAs(Fixture->Port()).release();
    ASSERT_NE(Admin, nullptr);
    // The default mode asks for plain HTTP on any free port; the call returns once the interface
    // runs.
    ASSERT_TRUE(ApplyHttpMode(*Admin, Fixture->Server(), {}));
  }
  static void TearDownTestSuite() {
    delete Admin;
    Admin = nullptr;
    delete Fixture;
    Fixture = nullptr;
  }

  httplib::Result Get(const std::string& Path) {
    // The port is looked up on every call, since each restart with port 0 may choose another one.
    return WebClient(false, Http(Fixture->Server()).Port())->Get(Path);
  }

  static TTestServer* Fixture;
  static TTestClient* Admin;
};

TTestServer* MetricsTest::Fixture = nullptr;
TTestClient* MetricsTest::Admin = nullptr;

TEST_F(MetricsTest, CountersFollowAnUploadAndASearchAndPromtoolAcceptsThem) {
  // Counters are compared as differences from this reading, since earlier activity in the suite
  // has moved them already.
  auto Before = Get("/metrics");
  ASSERT_TRUE(Before);
  ASSERT_EQ(Before->status, 200);
  EXPECT_EQ(Before->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto B = Samples(Before->body);

  TTempDir Dir;
  const std::string Media(300000, 'm');
  ASSERT_TRUE(WriteWholeFile(Dir.File("media.avi"), Media));
  TClipUpload Upload;
  Upload.MediaFile = Dir.File("media.avi");
  Upload.FileName = "metrics clip";
  std::string Error;
  ASSERT_FALSE(UploadClip(Fixture->Port(), Upload, &Error).empty()) << Error;
  auto Search = Get("/vidarc/GetClips?name=metrics");
  ASSERT_TRUE(Search);
  ASSERT_EQ(Search->status, 200);

  // An incoder that stays connected while the metrics are read.
  auto Incoder = std::make_unique<TTestClient>();
  ASSERT_TRUE(Incoder->Connect(Fixture->Port()));
  ASSERT_TRUE(Incoder->Login("incoder") != nullptr);
  auto After = Get("/metrics");
  ASSERT_TRUE(After);
  ASSERT_EQ(After->status, 200);
  const auto A = Samples(After->body);
  // A series absent before counts from 0, while one absent after makes at() throw. Example: login
  // at 2 before and 3 after gives 1.
  auto Moved = [&](const std::string& Name) { return A.at(Name) - (B.count(Name) ? B.at(Name) : 0); };
  EXPECT_EQ(Moved("lmvidarc_packets_total{command=\"newclip\"}"), 1);
  EXPECT_EQ(Moved("lmvidarc_packets_total{command=\"rxclip\"}"), 1);
  EXPECT_GE(Moved("lmvidarc_packets_total{command=\"login\"}"), 1);
  EXPECT_GE(Moved("lmvidarc_received_bytes_total"), static_cast<double>(Media.size()));
  EXPECT_GT(Moved("lmvidarc_sent_bytes_total"), 0);
  EXPECT_EQ(Moved("lmvidarc_search_duration_seconds_count"), 1);
  EXPECT_EQ(Moved("lmvidarc_search_duration_seconds_bucket{le=\"+Inf\"}"), 1);
  // In-flight gauges are read as they stand; the upload has ended, so both are back at 0.
  EXPECT_EQ(A.at("lmvidarc_uploads_in_flight"), 0);
  EXPECT_EQ(A.at("lmvidarc_receptions_in_flight"), 0);
  EXPECT_EQ(Moved("lmvidarc_catalogue_clips"), 1);
  EXPECT_EQ(Moved("lmvidarc_catalogue_subclips"), 1);
  EXPECT_EQ(A.at("lmvidarc_connections{type=\"manager\"}"), 1);  // the administrator of the fixture
  EXPECT_EQ(Moved("lmvidarc_connections{type=\"incoder\"}"), 1);
  Incoder.reset();
  const std::string Series = "lmvidarc_connections{type=\"incoder\"}";
  // The gauge drops only once the server has handled the closed connection, so /metrics is polled
  // every 10 ms for up to 10 s until it reads one below the value taken with the incoder
  // connected.
  EXPECT_TRUE(WaitUntil([&] {
    auto Later = Get("/metrics");
    return Later && Samples(Later->body).count(Series) && Samples(Later->body).at(Series) == A.at(Series) - 1;
  }));
  EXPECT_EQ(A.count("lmvidarc_search_index_state"), 1u);
  EXPECT_GT(A.at("process_resident_memory_bytes"), 1e6);
  EXPECT_GT(A.at("lmvidarc_threads"), 1);

  // promtool reads the exposition from standard input; its output is printed only when the check
  // fails, which also happens when promtool cannot be run.
  TTempDir Out;
  ASSERT_TRUE(WriteWholeFile(Out.File("metrics.txt"), After->body));
  const std::string Check = "promtool check metrics < '" + Out.File("metrics.txt") + "' > '" +
                            Out.File("promtool.out") + "' 2>&1";
  EXPECT_EQ(std::system(Check.c_str()), 0) << ReadWholeFile(Out.File("promtool.out"));
}

TEST_F(MetricsTest, OffUnlessTheSettingSwitchesItOn) {
  // Stopping and restarting the interface lets it start again with the value now in the file.
  ASSERT_TRUE(WriteMetricsSetting("0"));
  ASSERT_TRUE(ApplyHttpMode(*Admin, Fixture->Server(), {.Enable = false}));
  ASSERT_TRUE(ApplyHttpMode(*Admin, Fixture->Server(), {}));
  auto Off = Get("/metrics");
  ASSERT_TRUE(Off);
  EXPECT_EQ(Off->status, 404);
  EXPECT_EQ(Off->body.find("lmvidarc_"), std::string::npos);

  // Setting it back to 1 leaves the suite as SetUpTestSuite made it, whatever order the tests run
  // in.
  ASSERT_TRUE(WriteMetricsSetting("1"));
  ASSERT_TRUE(ApplyHttpMode(*Admin, Fixture->Server(), {.Enable = false}));
  ASSERT_TRUE(ApplyHttpMode(*Admin, Fixture->Server(), {}));
  auto On = Get("/metrics");
  ASSERT_TRUE(On);
  EXPECT_EQ(On->status, 200);
  // Only GET reads them; the REST methods' keys play no part.
  auto Delete = WebClient(false, Http(Fixture->Server()).Port())->Delete("/metrics");
  ASSERT_TRUE(Delete);
  EXPECT_EQ(Delete->status, 404);
}

}  // namespace
