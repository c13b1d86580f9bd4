// lmVidarcGen: fills a catalogue with synthetic clips for load and latency measurements.
//
// Usage: lmVidarcGen DATADIR:<folder> [CLIPS:<n>] [PROJECTS:<n>] [SEED:<n>] [NOTHUMBS] [SCHEMA:<version>]
//
// The catalogue under <folder> is opened directly (created when missing), so no server may be running on it.
// SCHEMA: makes a new catalogue at an older schema version (24 to 26, whose clip tables the rows fit), so
// that a server's upgrade of a filled catalogue can be tried. Every clip gets a primary subclip; every third
// clip a second subclip and every seventh a third. Most primary subclips carry the recall ID "R" + the clip
// number (seven digits), second subclips "S" + the clip number. Names are two words of a fixed vocabulary and
// the clip number, so that a word occurs in about one name out of a hundred. Thumbnails are hard links to a
// few small sample files, so a million of them cost little space. Rows go in through prepared statements with
// bound values, many clips per transaction.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lmDBConnection.h"
#include "lmDatabase.h"
#include "lmFirebird.h"
#include "qnHash.h"
#include "qnLogFile.h"
#include "qnStopwatch.h"
#include "qnTools.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* Words[] = {
    "harbour",    "evening",  "weather",  "studio",   "goal",     "interview",  "traffic",  "market",
    "forest",     "bridge",   "crowd",    "station",  "airport",  "summit",     "concert",  "election",
    "parade",     "river",    "storm",    "garden",   "museum",   "stadium",    "village",  "factory",
    "coast",      "mountain", "festival", "debate",   "council",  "school",     "hospital", "railway",
    "harvest",    "skyline",  "protest",  "ceremony", "launch",   "finale",     "opening",  "closing",
    "morning",    "midnight", "sunrise",  "sunset",   "island",   "desert",     "glacier",  "canyon",
    "valley",     "meadow",   "highway",  "tunnel",   "castle",   "temple",     "palace",   "library",
    "gallery",    "theatre",  "cinema",   "arena",    "regatta",  "marathon",   "derby",    "rally",
    "tournament", "league",   "cup",      "trophy",   "medal",    "record",     "anchor",   "reporter",
    "camera",     "drone",    "aerial",   "closeup",  "wide",     "pan",        "zoom",     "slowmo",
    "archive",    "premiere", "teaser",   "trailer",  "promo",    "bumper",     "sting",    "ident",
    "lower",      "graphic",  "music",    "voice",    "ambience", "crowdsound", "applause", "whistle",
    "siren",      "thunder",  "rain",     "wind"};
constexpr size_t WordCount = sizeof(Words) / sizeof(Words[0]);

struct TOptions {
  std::string DataFolder;
  int64_t Clips = 10000;
  int Projects = 20;
  uint32_t Seed = 1;
  bool Thumbs = true;
  int Schema = 0;  // 0: the current version
};

bool ParseArgs(int Argc, char** Argv, TOptions& Options) {
  for (int I = 1; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    auto Value = [&](const char* Prefix) { return Arg.substr(std::strlen(Prefix)); };
    if (Arg.rfind("DATADIR:", 0) == 0) {
      Options.DataFolder = Value("DATADIR:");
    } else if (Arg.rfind("CLIPS:", 0) == 0) {
      Options.Clips = std::stoll(Value("CLIPS:"));
    } else if (Arg.rfind("PROJECTS:", 0) == 0) {
      Options.Projects = std::stoi(Value("PROJECTS:"));
    } else if (Arg.rfind("SEED:", 0) == 0) {
      Options.Seed = static_cast<uint32_t>(std::stoul(Value("SEED:")));
    } else if (Arg == "NOTHUMBS") {
      Options.Thumbs = false;
    } else if (Arg.rfind("SCHEMA:", 0) == 0) {
      Options.Schema = std::stoi(Value("SCHEMA:"));
    } else {
      return false;
    }
  }
  return !Options.DataFolder.empty() && Options.Clips >= 0 && Options.Projects >= 1 &&
         (Options.Schema == 0 ||
          (Options.Schema >= 24 && Options.Schema < TDatabaseManager::CurrentSchemaVersion));
}

std::string Number7(int64_t N) {
  char Buf[32];
  std::snprintf(Buf, sizeof Buf, "%07" PRId64, N);
  return Buf;
}

// A few small files that look like the JPEG thumbnails clients send; the content does not matter to the
// server.
std::vector<std::string> WriteSampleThumbnails(const std::string& Folder) {
  std::vector<std::string> Files;
  fs::create_directories(Folder);
  std::mt19937 Rng(7);
  for (int I = 0; I < 4; ++I) {
    const std::string Name = Folder + "sample" + std::to_string(I) + ".jpg";
    std::string Bytes = "\xFF\xD8\xFF\xE0";
    Bytes.resize(6000 + 1500 * I);
    for (size_t J = 4; J < Bytes.size(); ++J) Bytes[J] = static_cast<char>(Rng());
    if (FILE* F = std::fopen(Name.c_str(), "wb")) {
      std::fwrite(Bytes.data(), 1, Bytes.size(), F);
      std::fclose(F);
    }
    Files.push_back(Name);
  }
  return Files;
}

std::string DateText(int64_t DayOffset, int64_t Seconds) {
  const TDateTime Base{2022, 1, 1, 0, 0, 0, 0};
  return FormatDateTime("yyyy-mm-dd hh:nn:ss", Base.AddMilliSeconds((DayOffset * 86400 + Seconds) * 1000));
}

int Run(const TOptions& Options) {
  const std::string DataFolder = SetTrailingChar(Options.DataFolder, true, '/');
  TDatabaseManager Manager(DataFolder, GetDatabaseFileName(DataFolder, {}), TSchemaLibrary::DefaultFileName(),
                           0);
  const bool Opened = Options.Schema == 0 ? Manager.Init("VidarcServer", "sysdba", "")
                                          : Manager.CreateAtVersion("VidarcServer", Options.Schema);
  if (!Opened) {
    std::fprintf(stderr, "lmVidarcGen: cannot open the catalogue: %s\n", Manager.LastError().c_str());
    return 1;
  }
  // Bulk loading does not need every commit on the disk; the file is made safe again at the end.
  TConnectionManager::Instance().ClearIdle();
  TFbAttachment::SetForcedWrites(Manager.DatabaseFileName(), false);

  auto Conn = TConnectionManager::GetConnection();
  if (!Conn) {
    std::fprintf(stderr, "lmVidarcGen: %s\n", TConnectionManager::LastConnectError().c_str());
    return 1;
  }
  std::string Storage = SetTrailingChar(
      Conn->ExecuteQ("SELECT STORAGEFOLDER FROM CONFIG WHERE ID=1").FieldByName("STORAGEFOLDER").AsString(),
      true, '/');
  const int64_t FirstClip =
      Conn->ExecuteQ("SELECT GEN_ID(CLIPS_ID_GEN, 0) AS N FROM RDB$DATABASE").FieldByName("N").AsInt64();
  int64_t NextSubclip =
      Conn->ExecuteQ("SELECT GEN_ID(SUBCLIPS_ID_GEN, 0) AS N FROM RDB$DATABASE").FieldByName("N").AsInt64();

  std::vector<std::string> ProjectIDs;
  ProjectIDs.push_back("0");
  for (int P = 1; P <= Options.Projects; ++P) {
    ProjectIDs.push_back(Conn->ExecuteQ("SELECT ID FROM GETPROJECTID(?)", {"Project " + std::to_string(P)})
                             .FieldByName("ID")
                             .AsString());
  }
  const std::string SourceID =
      Conn->ExecuteQ("SELECT ID FROM GETSOURCEID(?)", {Storage}).FieldByName("ID").AsString();
  const std::string CodecID =
      Conn->ExecuteQ("SELECT ID FROM GETCODECID(?)", {"3D1B5A0E-0000-4C1D-9D5B-5A0D1C0DEC01"})
          .FieldByName("ID")
          .AsString();

  std::vector<std::string> Samples;
  if (Options.Thumbs) {
    Samples = WriteSampleThumbnails(DataFolder + "gen-samples/");
    for (const char* C : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "A", "B", "C", "D", "E", "F"})
      fs::create_directories(Storage + "Thumbnails/" + C);
  }

  const std::string InsertClip =
      "INSERT INTO CLIPS (ID, GUID, SOURCEID, ORGFILENAME, FILENAME, FILESIZE, DURATION, WIDTH, HEIGHT, "
      "FRAMERATE, FRAMEDIV, BITDEPTH, FIELDMODE, AUDIOCH, CODECID, ADDED, FILEEXT, PROJECTID, HASH, "
      "THUMBFRAME) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, 1920, 1080, 25, 1, 32, 0, ?, ?, ?, 'mov', ?, ?, 25)";
  // Values are always bound; a missing expiry or recall ID is NULL, which takes its own statement text.
  auto InsertSubclip = [](bool HasExpiry, bool HasRecID) {
    return std::string(
               "INSERT INTO SUBCLIPS (ID, CLIPID, GUID, CLIPGUID, \"NAME\", INPOINT, OUTPOINT, LOOPIN, "
               "LOOPOUT, "
               "LOOPCOUNT, SADDED, DURSECS, EXPIRES, RECID) VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, 0, ?, ?, ") +
           (HasExpiry ? "?" : "NULL") + ", " + (HasRecID ? "?" : "NULL") + ")";
  };

  std::mt19937 Rng(Options.Seed);
  TqnStopWatch Watch;
  const int64_t Batch = 5000;
  Conn->BeginTrans();
  for (int64_t N = 1; N <= Options.Clips; ++N) {
    const int64_t ClipID = FirstClip + N;
    const std::string GUID = TGUID::New().ToString(false);
    const int64_t Duration = 50 + Rng() % 15000;
    const int64_t Day = Rng() % 730;
    const int64_t Second = Rng() % 86400;
    const std::string Added = DateText(Day, Second);
    const std::string Name =
        std::string(Words[Rng() % WordCount]) + " " + Words[Rng() % WordCount] + " " + Number7(ClipID);
    const std::string FileName = "clip_" + Number7(ClipID);
    Conn->Execute(InsertClip, {std::to_string(ClipID), GUID, SourceID, FileName + ".mov", FileName,
                               std::to_string(Duration * 200000), std::to_string(Duration),
                               std::to_string(Rng() % 3 == 0 ? 0 : 2 + 2 * (Rng() % 4)), CodecID, Added,
                               ProjectIDs[Rng() % ProjectIDs.size()], BytesMD5(GUID)});

    auto AddSubclip = [&](const std::string& SubGUID, const std::string& SubName, const std::string& RecID,
                          int64_t In, int64_t Out) {
      const int64_t ID = ++NextSubclip;
      const std::string Expires = Rng() % 4 == 0 ? DateText(Day + 30 + Rng() % 365, Second) : std::string();
      TSqlParams Params{std::to_string(ID),
                        std::to_string(ClipID),
                        SubGUID,
                        GUID,
                        SubName,
                        std::to_string(In),
                        std::to_string(Out),
                        std::to_string(Out),
                        Added,
                        TQueryBuilder::FloatText(static_cast<float>(Out - In + 1) / 25.0f)};
      if (!Expires.empty()) Params.push_back(Expires);
      if (!RecID.empty()) Params.push_back(RecID);
      Conn->Execute(InsertSubclip(!Expires.empty(), !RecID.empty()), Params);
    };
    AddSubclip(GUID, Name, N % 10 < 8 ? "R" + Number7(ClipID) : std::string(), 0, Duration - 1);
    if (N % 3 == 0)
      AddSubclip(TGUID::New().ToString(false), Name + " part",
                 N % 2 == 0 ? "S" + Number7(ClipID) : std::string(), Duration / 4, Duration / 2);
    if (N % 7 == 0)
      AddSubclip(TGUID::New().ToString(false), Name + " tail", std::string(), Duration / 2, Duration - 1);

    if (!Samples.empty()) {
      std::error_code Ec;
      fs::create_hard_link(Samples[N % Samples.size()],
                           Storage + "Thumbnails/" + GUID[0] + "/" + GUID + ".thumb", Ec);
    }
    if (N % Batch == 0 || N == Options.Clips) {
      Conn->Commit();
      if (N % 100000 == 0 || N == Options.Clips)
        std::printf("lmVidarcGen: %" PRId64 " clips in %.1f s\n", N, Watch.RunningTime() / 1000.0);
      std::fflush(stdout);
      if (N != Options.Clips) Conn->BeginTrans();
    }
  }
  if (Options.Clips == 0) Conn->Commit();
  // The queue of changed clips is for a running server's search index, which takes a whole new copy of a
  // catalogue it opens; rows for every generated clip would only keep its first copy busy clearing them.
  // The search index's change queue came with version 26; a full load reads the rows made here anyway.
  if (Options.Schema == 0 || Options.Schema >= 26) Conn->Execute("DELETE FROM SEARCHCHANGES");
  Conn->Execute("ALTER SEQUENCE CLIPS_ID_GEN RESTART WITH " + std::to_string(FirstClip + Options.Clips));
  Conn->Execute("ALTER SEQUENCE SUBCLIPS_ID_GEN RESTART WITH " + std::to_string(NextSubclip));
  Conn.reset();
  TConnectionManager::Instance().ClearIdle();
  TFbAttachment::SetForcedWrites(Manager.DatabaseFileName(), true);
  std::printf("lmVidarcGen: done, %" PRId64 " clips, %" PRId64 " subclips in total, %.1f s\n", Options.Clips,
              NextSubclip, Watch.RunningTime() / 1000.0);
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  TOptions Options;
  bool ArgsOk = false;
  try {
    ArgsOk = ParseArgs(Argc, Argv, Options);
  } catch (const std::exception&) {
    ArgsOk = false;  // a number that does not parse is a usage error like any other
  }
  if (!ArgsOk) {
    std::fprintf(
        stderr,
        "usage: lmVidarcGen DATADIR:<folder> [CLIPS:<n>] [PROJECTS:<n>] [SEED:<n>] [NOTHUMBS] "
        "[SCHEMA:24|25|26]\n"
        "Fills the catalogue of <folder> (created when missing) with synthetic clips; the server must "
        "not be running on it.\n");
    return 2;
  }
  try {
    return Run(Options);
  } catch (const std::exception& E) {
    std::fprintf(stderr, "lmVidarcGen: %s\n", E.what());
    return 1;
  }
}
