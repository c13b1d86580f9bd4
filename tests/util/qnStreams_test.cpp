/*
 * Tests TMemoryStream and TFileStream, which share one read, write and seek interface with origins
 * soBeginning, soCurrent and soEnd. Read and Write return byte counts, or -1 on failure, while
 * ReadBuffer, WriteString and SetSize return bool. File streams add open modes, share modes that
 * keep other openers out, and 64-bit offsets.
 */
#include "qnStreams.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lmvTestSupport.h"

TEST(MemoryStreamTest, ReadWriteSeekAndGrowPastTheEnd) {
  TMemoryStream Stream("hello");
  EXPECT_EQ(Stream.Size(), 5);
  EXPECT_EQ(Stream.Position(), 0);
  char Buffer[16] = {};
  EXPECT_EQ(Stream.Read(Buffer, 3), 3);
  EXPECT_EQ(std::string(Buffer, 3), "hel");
  EXPECT_EQ(Stream.Read(Buffer, 16), 2);
  EXPECT_EQ(Stream.Read(Buffer, 16), 0);
  // A negative absolute position is refused with -1.
  EXPECT_EQ(Stream.Seek(-1, soBeginning), -1);
  EXPECT_EQ(Stream.Seek(2, soEnd), 7);  // past the end: reads give nothing, a write fills the gap with zeros
  EXPECT_EQ(Stream.Read(Buffer, 1), 0);
  EXPECT_TRUE(Stream.WriteString("!"));
  EXPECT_EQ(Stream.ToString(), std::string("hello\0\0!", 8));
  // From position 8, moving back 3 gives 5.
  EXPECT_EQ(Stream.Seek(-3, soCurrent), 5);
  // Shrinking to 3 pulls the position back from 5 to the new end.
  EXPECT_TRUE(Stream.SetSize(3));
  EXPECT_EQ(Stream.Position(), 3);
  EXPECT_EQ(Stream.ToString(), "hel");
  EXPECT_FALSE(Stream.SetSize(-1));
  // ReadBuffer needs the whole count, so one byte at the end fails, and so does a negative count.
  EXPECT_FALSE(Stream.ReadBuffer(Buffer, 1));
  EXPECT_FALSE(Stream.ReadBuffer(Buffer, -1));
  Stream.Clear();
  EXPECT_EQ(Stream.Size(), 0);
}

TEST(MemoryStreamTest, ImpossibleSizeFailsInsteadOfCrashing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer aborts on an impossible allocation instead of throwing";
#endif
  TMemoryStream Stream;
  // 2^62 bytes cannot be allocated, and SetSize reports false instead of throwing.
  EXPECT_FALSE(Stream.SetSize(int64_t{1} << 62));
  // The seek succeeds because it only moves the position. The write that would have to grow the
  // buffer fails with -1, and the size stays 0.
  EXPECT_EQ(Stream.Seek(int64_t{1} << 62, soBeginning), int64_t{1} << 62);
  EXPECT_EQ(Stream.Write("x", 1), -1);
  EXPECT_FALSE(Stream.WriteString("x"));
  EXPECT_EQ(Stream.Size(), 0);
}

TEST(MemoryStreamTest, CopyFromCopiesCountOrEverything) {
  TMemoryStream Source(std::string(300000, 'a') + "tail");
  TMemoryStream Target;
  EXPECT_EQ(Target.CopyFrom(Source, 10), 10);
  EXPECT_EQ(Source.Position(), 10);
  // A count of -1 copies everything from the current position: 300004 bytes in all minus the 10
  // already copied.
  EXPECT_EQ(Target.CopyFrom(Source, -1), 300000 - 10 + 4);
  EXPECT_EQ(Target.ToString(), Source.ToString());
  EXPECT_EQ(Target.CopyFrom(Source, 5), 0);  // the source has ended
  EXPECT_EQ(Target.CopyFrom(Source, 0), 0);
}

TEST(FileStreamTest, CreateWriteReopenAndRead) {
  TTempDir Dir;
  const std::string Name = Dir.File("data.bin");
  {
    TFileStream File;
    ASSERT_TRUE(File.Open(Name, fmCreate)) << File.LastError();
    EXPECT_TRUE(File.WriteString("0123456789"));
    EXPECT_EQ(File.Size(), 10);
    EXPECT_TRUE(File.Flush());
  }
  std::unique_ptr<TFileStream> Stream;
  // On success OpenFileStream puts the opened stream into the unique_ptr.
  ASSERT_TRUE(OpenFileStream(Name, fmOpenRead | fmShareDenyWrite, Stream));
  EXPECT_EQ(Stream->FileName(), Name);
  EXPECT_EQ(Stream->Seek(4, soBeginning), 4);
  char Buffer[4];
  ASSERT_TRUE(Stream->ReadBuffer(Buffer, 4));
  EXPECT_EQ(std::string(Buffer, 4), "4567");
  EXPECT_EQ(Stream->Write("x", 1), -1);  // opened for reading only
  EXPECT_FALSE(Stream->LastError().empty());

  TMemoryStream Memory;
  ASSERT_TRUE(Memory.LoadFromFile(Name));
  EXPECT_EQ(Memory.ToString(), "0123456789");
  ASSERT_TRUE(Memory.SaveToFile(Dir.File("copy.bin")));
  EXPECT_EQ(ReadWholeFile(Dir.File("copy.bin")), "0123456789");
}

TEST(FileStreamTest, MissingFilesAndFoldersGiveNoStream) {
  TTempDir Dir;
  std::unique_ptr<TFileStream> Stream = std::make_unique<TFileStream>();
  // On failure OpenFileStream sets the pointer to null, even one that held a stream before.
  EXPECT_FALSE(OpenFileStream(Dir.File("missing.bin"), fmOpenRead, Stream));
  EXPECT_EQ(Stream, nullptr);
  EXPECT_FALSE(OpenFileStream(Dir.Path(), fmOpenRead, Stream));
  TFileStream Closed;
  char C;
  // A stream that was never opened answers -1 to Read, Seek and Size.
  EXPECT_EQ(Closed.Read(&C, 1), -1);
  EXPECT_EQ(Closed.Seek(0, soBeginning), -1);
  EXPECT_EQ(Closed.Size(), -1);
  TMemoryStream Memory;
  EXPECT_FALSE(Memory.LoadFromFile(Dir.File("missing.bin")));
}

TEST(FileStreamTest, ShareModesLockOutOtherOpeners) {
  TTempDir Dir;
  const std::string Name = Dir.File("locked.bin");
  ASSERT_TRUE(WriteWholeFile(Name, "x"));
  TFileStream Exclusive;
  // While the exclusive handle is held, a deny-write reader is refused, yet a deny-none reader
  // opens.
  ASSERT_TRUE(Exclusive.Open(Name, fmOpenReadWrite | fmShareExclusive));
  TFileStream Reader;
  EXPECT_FALSE(Reader.Open(Name, fmOpenRead | fmShareDenyWrite));
  EXPECT_FALSE(Reader.LastError().empty());
  EXPECT_TRUE(Reader.Open(Name, fmOpenRead | fmShareDenyNone));
  Exclusive.Close();
  TFileStream Reader2;
  EXPECT_TRUE(Reader2.Open(Name, fmOpenRead | fmShareDenyWrite));
  TFileStream Reader3;
  EXPECT_TRUE(Reader3.Open(Name, fmOpenRead | fmShareDenyWrite));  // readers share
  TFileStream Exclusive2;
  // Two deny-write readers hold the file, so an exclusive open fails.
  EXPECT_FALSE(Exclusive2.Open(Name, fmOpenReadWrite | fmShareExclusive));
}

TEST(FileStreamTest, OffsetsBeyond4GiBOnASparseFile) {
  TTempDir Dir;
  TFileStream File;
  ASSERT_TRUE(File.Open(Dir.File("sparse.bin"), fmCreate));
  // 5 GiB + 123 lies beyond 32-bit offsets. SetSize makes a file of that size without writing the
  // bytes in between.
  const int64_t Far = (int64_t{5} << 30) + 123;
  ASSERT_TRUE(File.SetSize(Far + 10));
  EXPECT_EQ(File.Size(), Far + 10);
  EXPECT_EQ(File.Seek(Far, soBeginning), Far);
  ASSERT_TRUE(File.WriteString("far away"));
  EXPECT_EQ(File.Position(), Far + 8);
  EXPECT_EQ(File.Seek(-8, soCurrent), Far);
  char Buffer[8];
  ASSERT_TRUE(File.ReadBuffer(Buffer, 8));
  EXPECT_EQ(std::string(Buffer, 8), "far away");
  // The size is Far+10, so 2 back from the end is Far+8.
  EXPECT_EQ(File.Seek(-2, soEnd), Far + 8);
  // Shrinking below the position pulls the position back.
  ASSERT_TRUE(File.SetSize(100));
  EXPECT_EQ(File.Position(), 100);
  EXPECT_EQ(std::filesystem::file_size(Dir.File("sparse.bin")), 100u);
}
