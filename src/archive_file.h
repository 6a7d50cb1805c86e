// A file that must appear whole under its name: it is written under no name
// (or a hidden temporary one) in its own directory and named only once it
// is complete, so that a run that fails or is killed leaves nothing
// behind, and an existing file of that name is replaced in one rename. The
// file is synced before it is named and the directory after, so that a
// power cut, too, leaves either the old file or the complete new one.
//
//     TArchiveFile file;
//     TArchiveGuard guard{file};   // discards the file unless it is committed
//     TOsResult created = archive_create(file, "x.snd", true);
//     if (!created.ok()) ... created.error ...
//     ... write to file.fd.fd ...
//     TCommitted committed = archive_commit(file, "x.snd", false);
//     if (committed.end != TCommit::done) ... committed.error ...
//
// halvorn-pack writes its SND archive through this module.
#pragma once

#include <string>

#include "fileio.h"

// The file being written: a file without a name in the target's directory
// when the system has them (nothing is left behind, however the run ends),
// else a hidden temporary file removed on every failure.
struct TArchiveFile {
    TFd fd;                 // open until the file is committed or discarded
    std::string directory;  // the target's directory
    TFd directory_fd;       // that directory, synced once the file has its name
    std::string temporary;  // name of the hidden temporary file; empty for an unnamed file
};

// Opens the file that will become `archive`, and its directory; with
// `allow_unnamed` false, a named temporary file is made even where the
// system has unnamed ones. Fails with the error of the one that cannot be
// opened.
TOsResult archive_create(TArchiveFile& file, const std::string& archive, bool allow_unnamed);

// How a commit ended.
enum class TCommit {
    done,              // the file has its name, and the name survives a power cut
    sync_failed,       // the file's bytes did not reach the disk: nothing was named
    failed,            // the file could not be named (EEXIST: the name exists): nothing was
    directory_failed,  // the file has its name, but the directory's sync failed
};

// The outcome of a commit: how it ended, and the error number of the call
// that failed (0 when it is done).
struct TCommitted {
    TCommit end = TCommit::done;
    int error = 0;
};

// Syncs the file, closes it and gives it the name `archive`, which must not
// exist unless `replace`: then the file of that name (a symbolic link
// itself, not its target) is replaced in one step, so that the name holds
// either the old file or the complete new one, then syncs the directory.
// The bytes are on the disk before the name is, so that after a power cut
// too the name holds the old file (or none) or the complete new one. On
// `sync_failed` and `failed` nothing is left behind; on `directory_failed`
// the file has its name.
TCommitted archive_commit(TArchiveFile& file, const std::string& archive, bool replace);

// Closes and removes a file that was not committed; does nothing for one
// that was.
void archive_discard(TArchiveFile& file);

// Discards the file when it goes out of scope, unless it was committed.
struct TArchiveGuard {
    TArchiveFile& file;
    ~TArchiveGuard() { archive_discard(file); }
};
