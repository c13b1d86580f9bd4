// Parse and write throughput of the XML element tree on a realistic "clips" reply (5,000 clip records, as a
// search page of a large catalogue would carry), against pugixml parsing the same bytes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "qnXMLUnicode.h"

namespace {

// Number of clip records in the reply; the root's totalcount attribute claims twenty times this,
// 100,000.
constexpr int kClips = 5000;
// An odd run count gives Median one middle element: with 21 runs it takes index 10 of the sorted
// times.
constexpr int kRuns = 21;

// Builds a date-time from the record index and an offset, so the same record's stamps differ. Day
// stays in 1..28, which is valid in every month. Example: I=13, Offset=2 gives 2018-02-16
// 21:49:43.
TDateTime Stamp(int I, int Offset) {
  TDateTime D;
  D.Year = 2015 + I % 10;
  D.Month = 1 + I % 12;
  D.Day = 1 + (I + Offset) % 28;
  D.Hour = (I * 7 + Offset) % 24;
  D.Minute = (I * 13) % 60;
  D.Second = (I * 17 + Offset) % 60;
  return D;
}

// Builds a GUID from Seed and Salt with wrapping unsigned arithmetic. D3 always has 4 in its top
// four bits and Salt's low 12 bits below. Each D4 byte mixes one of Seed's four bytes, cycling,
// with Salt times its position plus one.
TGUID Guid(uint32_t Seed, uint32_t Salt) {
  TGUID G;
  G.D1 = Seed * 2654435761u ^ Salt;
  G.D2 = static_cast<uint16_t>(Seed * 40503u);
  G.D3 = static_cast<uint16_t>(0x4000 | (Salt & 0x0FFF));
  for (int K = 0; K < 8; ++K) G.D4[K] = static_cast<uint8_t>((Seed >> (K % 4 * 8)) ^ (Salt * (K + 1)));
  return G;
}

// One clip record, element for element as a search reply writes it.
void WriteClip(TXMLUnicode& X, int I) {
  // The tables hold <, &, quotes, non-ASCII letters and an empty project, so many records carry
  // text an XML writer must escape.
  static const char* const kSources[] = {"/storage/media", "/storage/ingest/Studio 2", "//nas01/clips/Sport"};
  static const char* const kNames[] = {
      "Goal <Team A> vs 'Team B'", "Interview Müller & Søn", "Weather 18:00", "Opening titles",
      "Piste de ski – Zürich",     "Breaking \"news\" loop"};
  static const char* const kProjects[] = {"News & Sport", "Magazine", "", "Live Shows"};
  static const char* const kCodecs[] = {"XDCAM HD422", "DNxHD 120", "ProRes 422 HQ", "H.264"};
  TGUID ClipGuid = Guid(static_cast<uint32_t>(I), 1);
  // Every fourth record gets a second GUID (salt 2) for guid; all other records repeat cguid
  // there.
  TGUID SubGuid = I % 4 == 0 ? Guid(static_cast<uint32_t>(I), 2) : ClipGuid;
  X.CreateElement("clip");
  X.AddAttrib("id", int64_t{100000} + I);
  X.AddAttrib("cid", int64_t{50000} + I);
  X.AddAttrib("guid", SubGuid);
  X.AddAttrib("cguid", ClipGuid);
  X.AddAttrib("sourceid", int64_t{1} + I % 3);
  X.WriteElement("source", kSources[I % 3]);
  std::string Name = kNames[I % 6];
  X.WriteElement("orgfname", Name + " " + std::to_string(I) + ".mxf");
  X.WriteElement("filename", ClipGuid.ToString(false) + ".mxf");
  X.WriteElement("size", int64_t{1234567890} + int64_t{I} * 7919);
  X.WriteElement("duration", int32_t{1500 + I % 9000});
  X.WriteElement("width", int32_t{1920});
  X.WriteElement("height", int32_t{1080});
  X.WriteElement("framerate", int32_t{25});
  X.WriteElement("framediv", int32_t{1});
  X.WriteElement("bitd", int32_t{8});
  X.WriteElement("thumbframe", int32_t{12 + I % 50});
  X.WriteElement("fieldm", int32_t{I % 3});
  X.WriteElement("audioch", int32_t{2 + I % 4 * 2});
  X.WriteElement("fileext", ".mxf");
  X.WriteElement("codec", kCodecs[I % 4]);
  X.WriteDateTime("added", Stamp(I, 0));
  X.WriteElement("deleted", int32_t{0});
  X.WriteElement("premul", int32_t{I % 2});
  X.WriteElement("sclipcount", int32_t{1 + I % 4});
  X.WriteElement("project", kProjects[I % 4]);
  X.WriteElement("mfcount", int32_t{0});
  X.WriteElement("metatc", int64_t{90000} * I);
  X.WriteElement("metatrck", int64_t{I % 7});
  // 32 hex digits plus the terminator. Each %08X takes an unsigned value of at most eight digits,
  // so the text always fits.
  char Hash[33];
  std::snprintf(Hash, sizeof(Hash), "%08X%08X%08X%08X", I * 2654435761u, I * 40503u, I ^ 0x5bd1e995u,
                I * 31u);
  X.WriteElement("hash", Hash);
  // Every tenth record has an eventtracks element with two tracks. Their GUIDs depend only on T,
  // so they are the same in each such record.
  if (I % 10 == 0) {
    X.CreateElement("eventtracks");
    for (int T = 0; T < 2; ++T) {
      X.CreateElement("track");
      X.AddAttrib("guid", Guid(static_cast<uint32_t>(T), 9));
      X.CloseElement();
    }
    X.CloseElement();
  }
  X.WriteElement("searchsclipcount", int32_t{I % 4});
  X.WriteElement("name", Name);
  X.WriteElement("inp", int32_t{0});
  X.WriteElement("outp", int32_t{1499 + I % 9000});
  X.WriteElement("lin", int32_t{0});
  X.WriteElement("lout", int32_t{1499});
  X.WriteElement("lcount", int32_t{0});
  X.WriteElement("loop", int32_t{I % 2});
  X.WriteElement("mloop", int32_t{0});
  X.WriteElement("holdl", int32_t{I % 3 == 0});
  X.WriteDateTime("sadded", Stamp(I, 1));
  X.WriteDateTime("changed", Stamp(I, 2));
  X.WriteElement("sdeleted", int32_t{0});
  // The duration in frames divided by 25 frames per second, e.g. I=0 gives 1500 / 25 = 60.0.
  X.WriteElement("dursecs", (1500 + I % 9000) / 25.0);
  // Records whose index is not a multiple of five write a default TDateTime. Noexp, on the next
  // line, is true for exactly those records.
  X.WriteDateTime("expires", I % 5 == 0 ? Stamp(I, 3) : TDateTime());
  X.WriteElement("noexp", I % 5 != 0);
  X.WriteElement("recid", "R" + std::to_string(10000 + I));
  X.WriteElement("tc", int32_t{I * 25});
  X.WriteElement("vol", I % 3 == 0 ? 0.8 : 1.0);
  // Every sixth record carries a small events document, written as base64; all others write an
  // empty one.
  X.WriteElementBase64("events", I % 6 == 0 ? "<events><e t=\"gpi\" f=\"12\"/></events>" : "");
  X.WriteElement("hasproxy", I % 2 == 0);
  X.CloseElement();
}

double SecondsSince(std::chrono::steady_clock::time_point T0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
}

// Takes the times by value so sorting leaves the caller's vector alone. For an even count it
// returns the upper of the two middle values.
double Median(std::vector<double> Times) {
  std::sort(Times.begin(), Times.end());
  return Times[Times.size() / 2];
}

// The median of kRuns runs of Body, which returns the seconds of the part it measures.
template <typename F>
double MedianSeconds(F&& Body) {
  std::vector<double> Times;
  for (int R = 0; R < kRuns; ++R) Times.push_back(Body());
  return Median(std::move(Times));
}

}  // namespace

int main() {
  TXMLUnicode Reply;
  Reply.SetWriteDocType(false);
  Reply.CreateElement("packet");
  Reply.AddAttrib("type", "clips");
  Reply.AddAttrib("totalcount", int64_t{kClips} * 20);
  Reply.AddAttrib("itemcount", int32_t{kClips});
  Reply.AddAttrib("startindex", int32_t{0});
  Reply.AddAttrib("searchid", int32_t{7});
  Reply.AddAttrib("select", false);
  for (int I = 0; I < kClips; ++I) WriteClip(Reply, I);
  // The form with line breaks; all timing and the MB figure use these bytes.
  const std::string Bytes = Reply.SaveToString(true);
  // Decimal megabytes, so every printed rate is in units of 10^6 bytes per second.
  const double MB = static_cast<double>(Bytes.size()) / 1e6;

  // Sanity: our parse of the bytes writes them back unchanged (without line breaks, which parsing turns into
  // text), and pugixml sees the same number of clips.
  {
    TXMLUnicode Check;
    Check.SetWriteDocType(false);
    // Compares the forms without line breaks, since parsed line breaks would come back as text and
    // the two would differ.
    Check.LoadFromString(Reply.SaveToString(false));
    if (Check.SaveToString(false) != Reply.SaveToString(false)) {
      std::fprintf(stderr, "round trip mismatch\n");
      return 1;
    }
    pugi::xml_document P;
    // pugixml's default parse drops whitespace-only text, so the line breaks in Bytes do not
    // affect its tree.
    if (!P.load_buffer(Bytes.data(), Bytes.size(), pugi::parse_default)) return 1;
    size_t N = 0;
    // Counts only the clip children of the first packet element.
    for (auto C = P.child("packet").child("clip"); C; C = C.next_sibling("clip")) ++N;
    if (N != kClips) {
      std::fprintf(stderr, "pugixml found %zu clips\n", N);
      return 1;
    }
  }

  // Each parse makes a fresh document; freeing it afterwards is not timed, for either parser. The two parsers
  // take turns, so that load from other processes on the machine hits both alike.
  size_t Sink = 0;
  // Sink takes a value from each result after its timer stops and is printed at the end, so each
  // parse's output is used.
  auto OurParseOnce = [&] {
    auto D = std::make_unique<TXMLUnicode>();
    auto T0 = std::chrono::steady_clock::now();
    D->LoadFromString(Bytes);
    double S = SecondsSince(T0);
    Sink += D->ElementCount();
    return S;
  };
  auto PugiParseOnce = [&] {
    auto P = std::make_unique<pugi::xml_document>();
    auto T0 = std::chrono::steady_clock::now();
    P->load_buffer(Bytes.data(), Bytes.size(), pugi::parse_default);
    double S = SecondsSince(T0);
    Sink += P->first_child() ? 1 : 0;
    return S;
  };
  std::vector<double> Ours, Pugi;
  // One run of each parser per round, so a slow spell on the machine lands on both.
  for (int R = 0; R < kRuns; ++R) {
    Ours.push_back(OurParseOnce());
    Pugi.push_back(PugiParseOnce());
  }
  double OurParse = Median(Ours), PugiParse = Median(Pugi);
  // Times serialising the same form as Bytes, so MB divided by this median is a like-for-like
  // rate.
  double OurSave = MedianSeconds([&] {
    auto T0 = std::chrono::steady_clock::now();
    Sink += Reply.SaveToString(true).size();
    return SecondsSince(T0);
  });

  std::printf("document: %d clips, %.2f MB, %zu elements\n", kClips, MB, Reply.ElementCount());
  std::printf("ours parse:     %8.1f MB/s\n", MB / OurParse);
  std::printf("ours serialise: %8.1f MB/s\n", MB / OurSave);
  std::printf("pugixml parse:  %8.1f MB/s\n", MB / PugiParse);
  std::printf("(sink %zu)\n", Sink);
  // pugixml's time over ours, i.e. our speed as a fraction of pugixml's. For example, 0.02 s
  // against 0.05 s gives 0.40, which meets the goal.
  std::printf("xml: parse_ratio=%.2f (goal >= 0.33)\n", PugiParse / OurParse);
  return 0;
}
