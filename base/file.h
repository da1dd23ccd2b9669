// The seam in front of the file system.
//
// Programs read whole input files as byte streams and replace output files
// as a whole; these are the only two ways they touch named files. Each
// system has its own implementation of this header (file_posix.cpp, ...),
// chosen by the build; the callers never learn which one they run on.
//
// Files are always opened in binary mode: on a system with a text mode no
// line-end translation happens, so the bytes read and written are the
// file's bytes.
//
// Errors name the operation, the file as the caller named it and the
// system's reason, e.g. "open fw.X: No such file or directory".
#ifndef QUERN_BASE_FILE_H_
#define QUERN_BASE_FILE_H_

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace quern {

// Opens `path` for reading. The reader owns the open file and closes it when
// it is destroyed; Remaining() is known for a regular file.
// Errors: "open PATH: reason"; reads fail with "read PATH: reason".
Result<std::unique_ptr<ByteReader>> OpenFileForReading(const std::string& path);

// A new content for a named file, written beside it and put in its place
// only by Commit().
//
// The bytes go to a new file in the target's folder; Commit() flushes it to
// the disk, closes it and renames it over the target. On Linux that file has
// no name (O_TMPFILE) until Commit() has flushed it and links it as
// ".NAME.XXXXXX" just before the rename, so that a process killed in the
// middle of writing (even by SIGKILL, or a power cut before the data reached
// the disk) leaves nothing beside the target. Elsewhere, and on a Linux file
// system that makes no such files, it is the temporary file ".NAME.XXXXXX"
// from the start. A writer destroyed without a successful Commit() removes
// its temporary file, and so does an interrupt or termination signal
// (SIGINT, SIGTERM, or the Windows console's Ctrl-C) that ends the process
// meanwhile (where the program leaves that signal's handling to the system;
// the process then ends as the signal makes it). Until the rename, whatever
// was at the target stays exactly as it was; on any failure no temporary
// file is left behind.
//
// An existing target that is not a regular file (a device, a pipe, a
// terminal, /dev/stdout leading to one; NUL, CON or a COM port on Windows) is
// not replaced: it is opened for writing and written directly, with no
// temporary file, and Commit() closes it.
//
// POSIX systems (file_posix.cpp): the temporary file gets the permission bits
// of the file it replaces, and its owner and group where the process may set
// them; a new file gets 0666 less the process's creation mask. The folder is
// synced after the rename so that the new name lasts too. Symbolic links are followed: the
// file a link points to is replaced (or created, when the link dangles), and
// the link stays a link.
//
// Windows (file_windows.cpp): the rename is MoveFileEx, replacing the old
// file and writing through to the disk; the new file has the folder's
// default permissions.
class FileReplacement : public ByteWriter {
 public:
  // Writes all of the bytes or fails with "write PATH: reason". After a
  // failure the replacement can only be abandoned.
  Status Write(std::span<const uint8_t> bytes) override = 0;
  // Errors: "sync PATH: reason", "link PATH: reason" (naming a file that had
  // none), "close PATH: reason", "rename PATH: reason".
  // Called at most once; the temporary file is gone afterwards either way.
  virtual Status Commit() = 0;
};

// Starts replacing `path`. Errors: "create PATH: reason", among them
// "Is a directory" when `path` (or what its links lead to) is a folder,
// "Too many levels of symbolic links" for a loop of links, and "Permission
// denied" for an existing file that the process may not write (as an
// ordinary open for writing would refuse it). At most one replacement at a
// time removes its file on a signal.
Result<std::unique_ptr<FileReplacement>> StartFileReplacement(const std::string& path);

// Replaces `path` with what `write` writes to the writer that it is given;
// the old file stays when `write` or any step fails. Returns the first error.
Status ReplaceFile(const std::string& path, const std::function<Status(ByteWriter&)>& write);

// The process's standard input, read in binary mode ("read standard input:
// reason" on failure). Remaining() is known when it is a regular file.
ByteReader& StandardInput();

// Whether the two names lead to one existing file, symbolic links followed
// (false when either does not exist). Errors: "stat PATH: reason" for any
// other failure to look.
Result<bool> SameFile(const std::string& a, const std::string& b);

}  // namespace quern

#endif  // QUERN_BASE_FILE_H_
