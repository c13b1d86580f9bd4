/*
 * Turns the current row of a catalogue query into one clip record in XML. The record's identifiers
 * become attributes, and every other clip and subclip column becomes a child element, each read by
 * the alias that ClipRecordColumns gives it. WriteClipRecord opens a "clip" element and leaves it
 * open. WriteClipRecordFields writes onto whatever element is current. TrackListColumn is an
 * optional extra select term, and the writer only uses it when the query actually carries that
 * column.
 */
#include "lmClipRecord.h"

#include <algorithm>

#include "qnXMLUnicode.h"

namespace {

// Reads Column as an integer and writes it as a child element called Name.
void WriteInt(TXMLUnicode& Xml, const char* Name, const TQuery& Q, const char* Column) {
  Xml.WriteElement(Name, Q.FieldByName(Column).AsInteger());
}

}  // namespace

const std::string& ClipRecordColumns() {
  // Each alias here must match a FieldByName call in WriteClipRecordFields, or that lookup fails
  // for the row.
  static const std::string Columns =
      "CLIPS.ID AS CID,CLIPS.SOURCEID AS SOURCEID,CLIPS.ORGFILENAME AS ORGFILENAME,CLIPS.FILENAME AS "
      "FILENAME,"
      "CLIPS.FILESIZE AS FILESIZE,CLIPS.DURATION AS DURATION,CLIPS.WIDTH AS WIDTH,CLIPS.HEIGHT AS HEIGHT,"
      "CLIPS.FRAMERATE AS FRAMERATE,CLIPS.FRAMEDIV AS FRAMEDIV,CLIPS.BITDEPTH AS BITDEPTH,"
      "CLIPS.THUMBFRAME AS THUMBFRAME,CLIPS.FIELDMODE AS FIELDMODE,CLIPS.AUDIOCH AS AUDIOCH,"
      "CLIPS.FILEEXT AS FILEEXT,CODECS.UID AS CODEC,CLIPS.ADDED AS ADDED,CLIPS.DELETED AS DELETED,"
      "CLIPS.PREMUL AS PREMUL,CLIPS.SCLIPCOUNT AS SCLIPCOUNT,PROJECTS.PROJECT AS PROJECT,"
      "CLIPS.METAFILECOUNT AS METAFILECOUNT,CLIPS.METATC AS METATC,CLIPS.METATRCK AS METATRCK,CLIPS.HASH AS "
      "HASH,"
      "SOURCES.FOLDER AS FOLDER,SUBCLIPS.ID AS SID,SUBCLIPS.GUID AS SGUID,SUBCLIPS.CLIPGUID AS SCLIPGUID,"
      "SUBCLIPS.\"NAME\" AS SNAME,SUBCLIPS.INPOINT AS INPOINT,SUBCLIPS.OUTPOINT AS OUTPOINT,"
      "SUBCLIPS.LOOPIN AS LOOPIN,SUBCLIPS.LOOPOUT AS LOOPOUT,SUBCLIPS.LOOPCOUNT AS LOOPCOUNT,SUBCLIPS.LOOP "
      "AS LOOP,"
      "SUBCLIPS.MULTIPTLOOP AS MULTIPTLOOP,SUBCLIPS.HOLDLAST AS HOLDLAST,SUBCLIPS.SADDED AS SADDED,"
      "SUBCLIPS.CHANGED AS CHANGED,SUBCLIPS.SDELETED AS SDELETED,SUBCLIPS.DURSECS AS DURSECS,"
      "SUBCLIPS.EXPIRES AS EXPIRES,SUBCLIPS.RECID AS RECID,SUBCLIPS.FIRSTFRAMETC AS FIRSTFRAMETC,"
      "SUBCLIPS.VOLUME AS VOLUME,SUBCLIPS.EVENTS AS EVENTS";
  // A function-local static, built on first call; the returned reference stays valid for the rest
  // of the program.
  return Columns;
}

const std::string& TrackListColumn() {
  // Per listed subclip rather than grouping every link of the catalogue and joining the result.
  static const std::string Column =
      "(SELECT LIST(CT.TRACKGUID) FROM CLIPTRACKS CT WHERE CT.SCLIPGUID=SUBCLIPS.GUID) AS TRACKLIST";
  return Column;
}

void WriteClipRecord(TXMLUnicode& Xml, const TQuery& Q, int64_t SearchSubCount) {
  // The element stays open, so the caller must call CloseElement after adding anything of its own.
  Xml.CreateElement("clip");
  WriteClipRecordFields(Xml, Q, SearchSubCount);
}

void WriteClipRecordFields(TXMLUnicode& Xml, const TQuery& Q, int64_t SearchSubCount) {
  // The identifiers go on the current element as attributes; everything after this is a child
  // element.
  Xml.AddAttrib("id", Q.FieldByName("SID").AsInt64());
  Xml.AddAttrib("cid", Q.FieldByName("CID").AsInt64());
  Xml.AddAttrib("guid", Q.FieldByName("SGUID").AsString());
  Xml.AddAttrib("cguid", Q.FieldByName("SCLIPGUID").AsString());
  Xml.AddAttrib("sourceid", Q.FieldByName("SOURCEID").AsInt64());
  Xml.WriteElement("source", Q.FieldByName("FOLDER").AsString());
  Xml.WriteElement("orgfname", Q.FieldByName("ORGFILENAME").AsString());
  Xml.WriteElement("filename", Q.FieldByName("FILENAME").AsString());
  Xml.WriteElement("size", Q.FieldByName("FILESIZE").AsInt64());
  WriteInt(Xml, "duration", Q, "DURATION");
  WriteInt(Xml, "width", Q, "WIDTH");
  WriteInt(Xml, "height", Q, "HEIGHT");
  WriteInt(Xml, "framerate", Q, "FRAMERATE");
  WriteInt(Xml, "framediv", Q, "FRAMEDIV");
  WriteInt(Xml, "bitd", Q, "BITDEPTH");
  WriteInt(Xml, "thumbframe", Q, "THUMBFRAME");
  WriteInt(Xml, "fieldm", Q, "FIELDMODE");
  WriteInt(Xml, "audioch", Q, "AUDIOCH");
  Xml.WriteElement("fileext", Q.FieldByName("FILEEXT").AsString());
  Xml.WriteElement("codec", Q.FieldByName("CODEC").AsString());
  Xml.WriteDateTime("added", Q.FieldByName("ADDED").AsDateTime());
  WriteInt(Xml, "deleted", Q, "DELETED");
  WriteInt(Xml, "premul", Q, "PREMUL");
  WriteInt(Xml, "sclipcount", Q, "SCLIPCOUNT");
  Xml.WriteElement("project", Q.FieldByName("PROJECT").AsString());
  WriteInt(Xml, "mfcount", Q, "METAFILECOUNT");
  Xml.WriteElement("metatc", Q.FieldByName("METATC").AsInt64());
  Xml.WriteElement("metatrck", Q.FieldByName("METATRCK").AsInt64());
  Xml.WriteElement("hash", Q.FieldByName("HASH").AsString());
  // FindField gives null when the query did not select TrackListColumn, and then no "eventtracks"
  // element is written at all.
  if (const TFbField* Tracks = Q.FindField("TRACKLIST")) {
    const std::string List = Tracks->AsString();
    if (!List.empty()) {
      Xml.CreateElement("eventtracks");
      size_t Start = 0;
      // Splits on commas and skips empty pieces. For "a,,b": "a" is written, the empty piece at
      // Start 2 is skipped, and "b" ends at size 4. Start then becomes 5 and the loop stops. A
      // trailing comma leaves Start equal to size, and the piece written there is empty, so
      // nothing is added.
      while (Start <= List.size()) {
        size_t End = List.find(',', Start);
        if (End == std::string::npos) End = List.size();
        if (End > Start) {
          Xml.CreateElement("track");
          Xml.AddAttrib("guid", List.substr(Start, End - Start));
          Xml.CloseElement();
        }
        Start = End + 1;
      }
      Xml.CloseElement();
    }
  }
  // A negative count means the value is derived from the row. For example, SCLIPCOUNT 3 gives 2,
  // and SCLIPCOUNT 0 gives max(0, -1), which is 0.
  if (SearchSubCount < 0) SearchSubCount = std::max<int64_t>(0, Q.FieldByName("SCLIPCOUNT").AsInt64() - 1);
  Xml.WriteElement("searchsclipcount", SearchSubCount);
  Xml.WriteElement("name", Q.FieldByName("SNAME").AsString());
  WriteInt(Xml, "inp", Q, "INPOINT");
  WriteInt(Xml, "outp", Q, "OUTPOINT");
  WriteInt(Xml, "lin", Q, "LOOPIN");
  WriteInt(Xml, "lout", Q, "LOOPOUT");
  WriteInt(Xml, "lcount", Q, "LOOPCOUNT");
  WriteInt(Xml, "loop", Q, "LOOP");
  WriteInt(Xml, "mloop", Q, "MULTIPTLOOP");
  WriteInt(Xml, "holdl", Q, "HOLDLAST");
  Xml.WriteDateTime("sadded", Q.FieldByName("SADDED").AsDateTime());
  Xml.WriteDateTime("changed", Q.FieldByName("CHANGED").AsDateTime());
  WriteInt(Xml, "sdeleted", Q, "SDELETED");
  Xml.WriteElement("dursecs", Q.FieldByName("DURSECS").AsFloat());
  // Both "expires" and "noexp" come from this one field; "noexp" is true when EXPIRES is null.
  const TFbField& Expires = Q.FieldByName("EXPIRES");
  Xml.WriteDateTime("expires", Expires.AsDateTime());
  Xml.WriteElement("noexp", Expires.IsNull());
  Xml.WriteElement("recid", Q.FieldByName("RECID").AsString());
  WriteInt(Xml, "tc", Q, "FIRSTFRAMETC");
  Xml.WriteElement("vol", Q.FieldByName("VOLUME").AsFloat());
  // EVENTS is written Base64-encoded rather than as plain text.
  Xml.WriteElementBase64("events", Q.FieldByName("EVENTS").AsString());
}
