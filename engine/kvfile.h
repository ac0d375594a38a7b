// Files on partitions: the few files the engine reads and writes itself (the batch file and
// its tag line, \BOOT.INI, the debug log).
//
// A file lies either where the operating system can reach it, or on a partition only the
// engine can read.  kvFileOpen hides the difference and hands out a FILE_BASE:
//   - DOS_FILE, a file the operating system reaches: a path on one of the machine's drives
//     ("C:\BOOT.INI", through the Win32 file calls of platform/winfile.h), or a plain host
//     path ("/tmp/engine.log", "engine.log") for files of the program itself;
//   - KVFAT_FILE, a file of a FAT12/16 partition read and written by the engine's FAT code;
//   - KVNTFS_FILE, a file of an NTFS partition.
// A partition is reached through the operating system when it is not quarantined, it has a
// drive letter the system reported, and that letter shows a host folder (machine.ini binds
// the letter to a folder); any other partition goes through the engine.
//
// Callers use the argument-checking wrappers (kvFileRead, kvFileWrite, ...), close the file
// with kvFileClose and delete the object.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/kvcodes.h"
#include "engine/kvlib2.h"
#include "engine/kvpart.h"

class VOLUME_BASE;
class FAT_VOLUME;
struct FAT_FILE;

// Open flags: the mode, and the flags that choose how the file is reached.
constexpr int32_t FILE_MODE_MASK = 0x3F;
constexpr int32_t FILE_READ = 0x01;         // must exist (ERR_FILE_OPEN)
constexpr int32_t FILE_READ_WRITE = 0x02;   // must exist (ERR_FILE_OPEN)
constexpr int32_t FILE_APPEND = 0x04;       // must exist (ERR_FILE_OPEN); writes go to the end
constexpr int32_t FILE_NEW = 0x10;          // must not exist (ERR_FILE_EXISTS); created
constexpr int32_t FILE_CREATE = 0x20;       // created, or emptied when it exists
constexpr int32_t FILE_NO_OS = 0x40;        // never through the operating system
constexpr int32_t FILE_NO_OPEN = 0x80;      // make the object only (attribute calls)
constexpr int32_t FILE_TEXT = 0x100;        // text mode (operating-system files only)
constexpr int32_t FILE_BINARY = 0x200;      // untranslated bytes (also the default)

// Seek origins.
constexpr uint32_t FILE_SEEK_CURRENT = 0x1000;
constexpr uint32_t FILE_SEEK_START = 0x2000;
constexpr uint32_t FILE_SEEK_END = 0x4000;

// The mode word of an open file.
constexpr uint32_t FILE_MODEWORD_TEXT = 0x10100;     // operating-system file, text
constexpr uint32_t FILE_MODEWORD_BINARY = 0x10200;   // untranslated; engine file opened to read
constexpr uint32_t FILE_MODEWORD_ENGINE_WRITE = 0x20200;   // engine file, any other mode

// The partition handle of an engine file that holds none.
constexpr KVHANDLE FILE_NO_HANDLE = 0xFFFFFFFFu;

// The size Size reports when it fails.
constexpr uint64_t FILE_SIZE_UNKNOWN = ~uint64_t{0};

// Codes.
constexpr KVRET ERR_FILE_EXISTS = 300;          // "A file with the specified name already exists"
constexpr KVRET ERR_FILE_OPEN = 301;            // "The file could not be opened"
constexpr KVRET ERR_FILE_OPEN_CREATE = 302;     // "The file could not be opened or created"
constexpr KVRET ERR_FILE_CLOSE = 303;           // "The file could not be closed"
constexpr KVRET ERR_FILE_READ = 304;            // "The file could not be read from"
constexpr KVRET ERR_FILE_WRITE = 306;           // "The file could not be written to successfully"
constexpr KVRET ERR_FILE_SEEK = 308;            // "Could not seek to the file location specified"
constexpr KVRET ERR_FILE_TELL = 309;            // "Unable to get the current read/write position ..."
constexpr KVRET ERR_FILE_SIZE = 310;            // "Unable to get the size of the file"
constexpr KVRET ERR_FILE_SET_ATTRIBUTES = 311;  // "Unable to set the file attributes"
constexpr KVRET ERR_FILE_GET_ATTRIBUTES = 312;  // "Unable to get the file attributes"

// The base of every file object.  Every operation returns an engine code; the base answers
// ERR_NOT_SUPPORTED_FOR_FS for what a kind of file cannot do.
class FILE_BASE {
 public:
  FILE_BASE() = default;
  FILE_BASE(const FILE_BASE&) = delete;
  FILE_BASE& operator=(const FILE_BASE&) = delete;
  // Frees the path copies.  Subclasses close an open file first.
  virtual ~FILE_BASE();

  // Keeps a copy of the path, the flags and the record, and builds the full path: a path
  // without ':' on a record that has a drive letter X becomes "X:" + path ("X:\" + path when
  // the path does not begin with '\'); any other path is used as it is.  ERR_BAD_ARGUMENT for
  // a null path, ERR_NO_MEMORY.
  virtual KVRET Init(const char* path, int32_t flags, KVPARTITION* partition);
  virtual KVRET Open() = 0;
  virtual KVRET Close() = 0;
  // Reads up to `count` bytes at the current position; *done gets what was read.
  virtual KVRET Read(void* buffer, uint32_t count, uint32_t* done);
  // Writes `count` bytes at the current position; *done gets what was written.
  virtual KVRET Write(const void* buffer, uint32_t count, uint32_t* done);
  // Moves the position by the signed 64-bit offset (low and high words) from the origin.
  virtual KVRET Seek(uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin);
  virtual KVRET Tell(uint64_t* position);
  virtual KVRET Size(uint64_t* size);
  virtual KVRET SetSize(uint32_t size);
  // The whole contents become `count` bytes: written from the start, the size set to them.
  // ERR_FILE_WRITE unless every byte was written.
  virtual KVRET Replace(const void* bytes, uint32_t count);
  virtual KVRET GetAttributes(uint32_t* attributes);
  virtual KVRET SetAttributes(uint32_t attributes);

  const char* Path() const { return path_; }
  const char* FullPath() const { return fullPath_; }
  int32_t Flags() const { return flags_; }
  KVPARTITION* Partition() const { return partition_; }
  uint32_t ModeWord() const { return modeWord_; }

 protected:
  char* path_ = nullptr;        // owned
  int32_t flags_ = 0;
  KVPARTITION* partition_ = nullptr;
  char* fullPath_ = nullptr;    // owned
  uint32_t modeWord_ = 0;
};

// An open host file under DOS_FILE (platform file calls or the host's own), kvfile_dos.cpp.
class DOS_STREAM;

// A file the operating system reaches.  Modes as the C library's fopen gives them: read "r",
// read-write "r+", append "a" (writes go to the end; nothing can be read), new and create
// "w+".  Text mode translates as the Windows run time did, on files of the machine's drives:
// "\n" is written as "\r\n", "\r\n" reads as "\n" and a Ctrl-Z ends the text; on a host path
// text and untranslated mode are the same, as in every POSIX C library.
class DOS_FILE : public FILE_BASE {
 public:
  ~DOS_FILE() override;
  // ERR_BAD_ARGUMENT for an unknown mode, text and untranslated together, or a file already
  // open; else the mode's code when the file cannot be opened.
  KVRET Open() override;
  // ERR_FILE_CLOSE; ERR_BAD_ARGUMENT when nothing is open.
  KVRET Close() override;
  // ERR_FILE_READ on an error; the end of the file is no error (a short count).
  KVRET Read(void* buffer, uint32_t count, uint32_t* done) override;
  // ERR_FILE_WRITE unless every byte was written.
  KVRET Write(const void* buffer, uint32_t count, uint32_t* done) override;
  // ERR_BAD_ARGUMENT for another origin; ERR_FILE_SEEK when the position would fall before
  // the start.  Any offset is handed on, positions beyond the end included.
  KVRET Seek(uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin) override;
  KVRET Tell(uint64_t* position) override;         // ERR_FILE_TELL
  KVRET Size(uint64_t* size) override;             // ERR_FILE_SIZE and FILE_SIZE_UNKNOWN
  KVRET SetSize(uint32_t size) override;           // 0, nothing changes
  // A new file replaces the file whole, flushed to stable storage with its folder
  // (platform::ReplaceFileContents); the open file keeps reading what it was.  ERR_FILE_WRITE.
  KVRET Replace(const void* bytes, uint32_t count) override;
  // The Win32 attributes of the full path (a host path: read-only from the owner's write
  // bit, directory, else normal).  Need no open file.
  KVRET GetAttributes(uint32_t* attributes) override;   // ERR_FILE_GET_ATTRIBUTES
  KVRET SetAttributes(uint32_t attributes) override;    // ERR_FILE_SET_ATTRIBUTES

 private:
  DOS_STREAM* stream_ = nullptr;   // owned; null while closed
  bool append_ = false;
  bool translate_ = false;         // text mode on a file of the machine's drives
};

// The part shared by the engine's files: the volume they go through and the partition lock
// they may hold from Open to Close.
class KVENGINE_FILE : public FILE_BASE {
 public:
  // Gives back the volume and the lock (ReleaseVolume); subclasses close their file first.
  ~KVENGINE_FILE() override;
  // Takes the record's attached volume (or none), then FILE_BASE::Init.
  KVRET Init(const char* path, int32_t flags, KVPARTITION* partition) override;
  // With no open file: ERR_BAD_ARGUMENT.
  KVRET Read(void* buffer, uint32_t count, uint32_t* done) override;
  KVRET Write(const void* buffer, uint32_t count, uint32_t* done) override;
  KVRET Seek(uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin) override;
  KVRET Tell(uint64_t* position) override;
  KVRET Size(uint64_t* size) override;
  KVRET SetSize(uint32_t size) override;
  // 0 and nothing changes: an engine file keeps no attributes for the engine to change.
  KVRET GetAttributes(uint32_t* attributes) override;
  KVRET SetAttributes(uint32_t attributes) override;

  VOLUME_BASE* Volume() const { return volume_; }
  bool OwnsVolume() const { return ownVolume_ != 0; }
  KVHANDLE LockHandle() const { return handle_; }

 protected:
  // The first steps of Open: text mode is refused (ERR_BAD_ARGUMENT, as is an unknown mode or
  // no record), the mode word is set and, when the record has no attached volume, the
  // partition is locked and a volume of the object's own is made and opened.  A lock held by
  // someone else gives ERR_ALREADY_LOCKED and is left alone; on any failure nothing is held.
  KVRET BeginOpen();
  // Gives back what BeginOpen took: deletes an own volume, unlocks and closes the handle
  // (never a lock that was not ours).
  void ReleaseVolume();
  // Makes and opens the volume of the object's own (the factory's volume of the record's
  // class); on failure *volume is null.
  virtual KVRET MakeVolume(VOLUME_BASE** volume);

  VOLUME_BASE* volume_ = nullptr;   // the record's attached volume, or an own one
  int32_t ownVolume_ = 0;           // 1: made here, deleted by ReleaseVolume
  KVHANDLE handle_ = FILE_NO_HANDLE;
  uint8_t notOurs_ = 0;             // the partition was locked by someone else
};

// A file of a FAT12/16 partition, through the FAT engine's file calls.  Every mode opens an
// existing file for reading and writing in place: nothing is created or emptied.
class KVFAT_FILE : public KVENGINE_FILE {
 public:
  ~KVFAT_FILE() override;
  // The file is named by the part of the full path after ':'.  BeginOpen's codes, else
  // ERR_FILE_OPEN_CREATE when the FAT engine cannot open it (nothing is then held).
  KVRET Open() override;
  KVRET Close() override;
  KVRET Read(void* buffer, uint32_t count, uint32_t* done) override;       // ERR_FILE_READ
  KVRET Write(const void* buffer, uint32_t count, uint32_t* done) override;  // ERR_FILE_WRITE
  // From the start only (other origins: ERR_NOT_SUPPORTED_FOR_FS), to the low word.
  KVRET Seek(uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin) override;
  KVRET Tell(uint64_t* position) override;
  KVRET Size(uint64_t* size) override;       // the directory entry's size
  KVRET SetSize(uint32_t size) override;
  // Open to SetSize: ERR_BAD_ARGUMENT when no file is open.

 protected:
  // A FAT_VOLUME of the record, opened.
  KVRET MakeVolume(VOLUME_BASE** volume) override;

 private:
  // Releases the FAT engine's open file.
  void CloseFile();
  FAT_VOLUME* fat_ = nullptr;    // volume_ as the FAT volume it is
  FAT_FILE* file_ = nullptr;     // the FAT engine's open file
};

// A file of an NTFS partition, through the NTFS engine's file calls on its unnamed data.
// Every mode opens an existing file for reading and writing in place.
class NTFS_VOLUME;
struct NTFS_OPEN_FILE;
class KVNTFS_FILE : public KVENGINE_FILE {
 public:
  ~KVNTFS_FILE() override;
  // The part of the full path after ':'.  BeginOpen's codes, else ERR_FILE_OPEN_CREATE when
  // the NTFS engine cannot open it (nothing is then held).
  KVRET Open() override;
  KVRET Close() override;
  KVRET Read(void* buffer, uint32_t count, uint32_t* done) override;       // ERR_FILE_READ
  KVRET Write(const void* buffer, uint32_t count, uint32_t* done) override;  // ERR_FILE_WRITE
  // From the start only (other origins: ERR_NOT_SUPPORTED_FOR_FS), to the low word.
  KVRET Seek(uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin) override;
  KVRET Tell(uint64_t* position) override;
  KVRET Size(uint64_t* size) override;
  KVRET SetSize(uint32_t size) override;
  // Open to SetSize: ERR_BAD_ARGUMENT when no file is open.

 private:
  void CloseFile();
  NTFS_VOLUME* ntfs_ = nullptr;
  NTFS_OPEN_FILE* file_ = nullptr;
};

// Makes the file object for the path: through the operating system when flag FILE_NO_OS is
// clear and either there is no record or the record's partition is reached through the
// system (see the top of this file); else a KVFAT_FILE for a FAT12/16 record, a KVNTFS_FILE
// for an NTFS one, and nothing for any other class (FAT32 and ext2 included).  Opens it
// unless FILE_NO_OPEN is set.  Null on any failure (the code is logged).
FILE_BASE* kvFileOpen(const char* path, int32_t flags, KVPARTITION* partition);
// Close; the object is not deleted.  ERR_BAD_ARGUMENT for null.
KVRET kvFileClose(FILE_BASE* file);
// ERR_BAD_ARGUMENT for a null argument; *done is 0 on failure.
KVRET kvFileRead(FILE_BASE* file, void* buffer, uint32_t count, uint32_t* done);
KVRET kvFileWrite(FILE_BASE* file, const void* buffer, uint32_t count, uint32_t* done);
KVRET kvFileSeek(FILE_BASE* file, uint32_t offsetLow, uint32_t offsetHigh, uint32_t origin);
// *size is 0 on failure.
KVRET kvFileSize(FILE_BASE* file, uint64_t* size);
KVRET kvFileSetSize(FILE_BASE* file, uint32_t size);
// The whole contents replaced (FILE_BASE::Replace).
KVRET kvFileReplace(FILE_BASE* file, const void* bytes, uint32_t count);
// The attributes of a file, through an object made without opening the file;
// ERR_FILE_GET_ATTRIBUTES / ERR_FILE_SET_ATTRIBUTES when no object can be made.
KVRET kvFileGetAttributes(const char* path, uint32_t* attributes, KVPARTITION* partition);
KVRET kvFileSetAttributes(const char* path, uint32_t attributes, KVPARTITION* partition);

// A path on one of the machine's drives: a letter and ':' ("C:\BOOT.INI").  Any other path
// an operating-system file is opened by is a path of the host.
bool kvIsDrivePath(const char* path);

// The program's own files, through the C library: a path on one of the machine's drives
// ("C:\KV_QJ40.KVB") is opened at the host file it stands for, any other path as it is.
// The stream or null.
FILE* osFileOpen(const char* path, const char* mode);
int osFileClose(FILE* stream);
// The bytes read or written.
uint32_t osFileRead(FILE* stream, void* buffer, uint32_t count);
uint32_t osFileWrite(FILE* stream, const void* buffer, uint32_t count);
