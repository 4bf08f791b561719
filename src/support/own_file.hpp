#pragma once
// The program's own files (lock files, the log) live in directories that others may be able
// to write into.

namespace viduvorori {

// What to do with an entry in the place of one of the program's own files that is not a
// regular file of the process's user: a symbolic link (on Windows any reparse point), a FIFO,
// a socket, another user's file.
enum class ForeignEntry {
  Refuse,   // the open fails
  Replace,  // the entry is removed, never written through, and a new file made in its place
};

}  // namespace viduvorori
