// The file that must appear whole: created without a name (or with a hidden
// one), committed with its syncs and one rename, or discarded. See
// archive_file.h.

#include "archive_file.h"

#include <cerrno>

namespace {

constexpr const char* TEMPORARY_TEMPLATE = ".halvorn-pack.XXXXXX";

// Gives the unnamed file a hidden name in its directory, from which a
// rename can put it in the place of an existing file. A temporary file
// picks a free name, and the link takes it once it is free again; another
// process may take it first (EEXIST), and then the next name is tried.
TOsResult name_unnamed(TArchiveFile& file) {
    TOsResult linked;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = path_in(file.directory, TEMPORARY_TEMPLATE);
        TOsOpen created = os_create_temporary(name);
        if (!created.ok()) return TOsResult{created.error};
        TFd reserved(created);
        TOsResult removed = os_remove(name);
        if (!removed.ok()) return removed;
        linked = os_link_unnamed(file.fd.fd, name);
        if (linked.ok()) file.temporary = name;
        if (linked.error != EEXIST) return linked;
    }
    return linked;
}

// Commits an unnamed file: links it to `archive`, which must be free, and
// closes it. After a failed close the link is removed again.
TOsResult link_unnamed(TArchiveFile& file, const std::string& archive) {
    TOsResult linked = os_link_unnamed(file.fd.fd, archive);
    if (!linked.ok()) return linked;
    TOsResult closed = os_close(file.fd.release());
    if (!closed.ok()) os_remove(archive);
    return closed;
}

// Commits a named temporary file: closes it and renames it to `archive`,
// over the file of that name under `replace`, else only to a free name.
TOsResult rename_temporary(TArchiveFile& file, const std::string& archive, bool replace) {
    TOsResult closed = os_close_temporary(file.fd.release());
    if (!closed.ok()) return closed;
    return os_rename(file.temporary, archive, replace);
}

// Gives the synced file its name. An unnamed file can only be linked to a
// free name: to replace a file, it is given a hidden name first, and
// renamed from there.
TOsResult name_file(TArchiveFile& file, const std::string& archive, bool replace) {
    if (file.temporary.empty() && !replace) return link_unnamed(file, archive);
    if (file.temporary.empty()) {
        TOsResult named = name_unnamed(file);
        if (!named.ok()) return named;
    }
    return rename_temporary(file, archive, replace);
}

}  // namespace

TOsResult archive_create(TArchiveFile& file, const std::string& archive, bool allow_unnamed) {
    file.directory = directory_of(archive);
    file.temporary.clear();
    // Opened before anything is written, so that a directory that cannot be
    // synced costs no run.
    TOsOpen directory = os_open_directory(file.directory);
    if (!directory.ok()) return TOsResult{directory.error};
    file.directory_fd = TFd(directory);
    if (allow_unnamed) {
        TOsOpen unnamed = os_create_unnamed(file.directory);
        file.fd = TFd(unnamed);
        if (unnamed.ok()) return TOsResult();
    }
    // Where the system has no unnamed files, a named temporary file.
    std::string name = path_in(file.directory, TEMPORARY_TEMPLATE);
    TOsOpen temporary = os_create_temporary(name);
    if (!temporary.ok()) return TOsResult{temporary.error};
    file.fd = TFd(temporary);
    file.temporary = name;
    return TOsResult();
}

TCommitted archive_commit(TArchiveFile& file, const std::string& archive, bool replace) {
    // The bytes reach the disk before any name does: a power cut after the
    // name, or after the rename over the old archive, finds them there.
    TOsResult synced = os_sync_file(file.fd.fd);
    if (!synced.ok()) {
        archive_discard(file);
        return TCommitted{TCommit::sync_failed, synced.error};
    }
    TOsResult named = name_file(file, archive, replace);
    if (!named.ok()) {
        archive_discard(file);
        return TCommitted{TCommit::failed, named.error};
    }
    file.temporary.clear();
    // The name survives a power cut once the directory's entries are on the disk.
    TOsResult directory = sync_directory(file.directory_fd.fd);
    file.directory_fd = TFd();
    if (!directory.ok()) return TCommitted{TCommit::directory_failed, directory.error};
    return TCommitted();
}

void archive_discard(TArchiveFile& file) {
    file.fd = TFd();
    file.directory_fd = TFd();
    if (!file.temporary.empty()) os_remove(file.temporary);
    file.temporary.clear();
}
