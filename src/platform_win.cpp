// The operating system's calls on Windows (10 and later), through the
// wide-character functions: every name is converted from UTF-8 on its way
// in and to UTF-8 on its way out, so that any name works whatever the ANSI
// code page. Files are C runtime descriptors over the system's handles, in
// binary mode.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <thread>

#include "platform.h"
#include "platform_transfer.h"

namespace {

// ---- Names and errors --------------------------------------------------------------------

// `text` (UTF-8) in the system's wide characters; bytes that are no UTF-8
// become U+FFFD.
std::wstring wide(std::string_view text) {
    if (text.empty()) return std::wstring();
    int length =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(),
                        length);
    return result;
}

// The wide-character text `text` in UTF-8.
std::string utf8(const wchar_t* text, size_t size) {
    if (size == 0) return std::string();
    int length =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(size), result.data(), length, nullptr,
                        nullptr);
    return result;
}

// The errno nearest to the system's error `error`.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME: return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        case ERROR_CANNOT_MAKE: return EACCES;
        // Another program holds the file open without sharing it, or has
        // locked a part of it: os_error_text names it so.
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EBUSY;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return EEXIST;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        case ERROR_DIRECTORY: return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE: return EXDEV;
        case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
        case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
        case ERROR_BROKEN_PIPE:
        case ERROR_NO_DATA: return EPIPE;
        case ERROR_INVALID_HANDLE: return EBADF;
        case ERROR_INVALID_PARAMETER:
        case ERROR_NEGATIVE_SEEK: return EINVAL;
        case ERROR_NOT_SUPPORTED:
        case ERROR_INVALID_FUNCTION: return EOPNOTSUPP;
        default: return EIO;
    }
}

// The outcome of a call that failed with the system's last error.
TOsResult last_error() { return TOsResult{errno_of(GetLastError())}; }

// The outcome of a call that worked when `worked`, else failed with the
// system's last error.
TOsResult outcome(BOOL worked) { return worked ? TOsResult{} : last_error(); }

// An open that failed with the error `error`.
TOsOpen open_failed(int error) { return TOsOpen{-1, error}; }

// An owned handle, closed on every path.
struct THandle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit THandle(HANDLE handle) : h(handle) {}
    THandle(const THandle&) = delete;
    THandle& operator=(const THandle&) = delete;
    ~THandle() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    bool valid() const { return h != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        HANDLE handle = h;
        h = INVALID_HANDLE_VALUE;
        return handle;
    }
};

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Writing, and reading the file's attributes, which its status needs
// (GENERIC_WRITE alone does not give that).
constexpr DWORD WRITE_ACCESS = GENERIC_WRITE | FILE_READ_ATTRIBUTES;

// Opens `path` for its status (a directory too; with `link_itself`, a
// symbolic link itself).
HANDLE open_for_status(const std::string& path, bool link_itself) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (link_itself ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return CreateFileW(wide(path).c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr, OPEN_EXISTING,
                       flags, nullptr);
}

// A C runtime descriptor in binary mode that owns `handle`; on an error
// (the C runtime's table of descriptors is full) the handle is closed.
TOsOpen descriptor_of(THandle& handle, int flags) {
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle.h), flags | _O_BINARY);
    if (fd < 0) return open_failed(errno);
    handle.release();
    _setmode(fd, _O_BINARY);
    return TOsOpen{fd, 0};
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

// Whether a reparse point of tag `tag` is a link to another file or
// directory (a symbolic link, a junction), not a file of its own that a
// file system driver keeps (a cloud file, a deduplicated one).
bool is_link_tag(DWORD tag) {
    return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

TOsResult status_of(HANDLE h, bool link_itself, TFileStatus& status) {
    if (GetFileType(h) != FILE_TYPE_DISK) {
        status = TFileStatus{};  // a pipe, the console, a device
        return TOsResult{};
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) return last_error();
    DWORD attributes = info.dwFileAttributes;
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    if (link_itself && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        is_link_tag(tag.ReparseTag))
        status.kind = TFileKind::symlink;
    else if (attributes & FILE_ATTRIBUTE_DIRECTORY) status.kind = TFileKind::directory;
    else status.kind = TFileKind::regular;
    status.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    status.device = info.dwVolumeSerialNumber;
    status.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    status.mode = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    return TOsResult{};
}

TOsResult path_status(const std::string& path, bool link_itself, TFileStatus& status) {
    THandle h(open_for_status(path, link_itself));
    if (!h.valid()) return last_error();
    return status_of(h.h, link_itself, status);
}

// At most this many bytes in one read or write of the C runtime.
constexpr size_t MOST_AT_ONCE = 1u << 30;

}  // namespace

// ---- Start of a command ------------------------------------------------------------------

namespace {

// One argument of the command line as typed: its text, whether any of it
// stood in quotes, and whether a * or a ? stood outside them.
struct TTypedArgument {
    std::wstring text;
    bool quoted = false;
    bool wildcards = false;
};

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t'; }

// The command line split as CommandLineToArgvW splits it (the program's
// name up to its closing quote or the first blank; then blanks between the
// arguments, quotes that group, 2n backslashes before a quote for n and
// 2n+1 for n and a quote, "" in quotes for a quote), but for one habit of
// Windows: "C:\dir\" means the folder, not a quote, so an odd run of
// backslashes before a quote that ends the argument (a blank or the end
// follows it) keeps its last backslash, and the quote only closes.
std::vector<TTypedArgument> split_command_line(const wchar_t* line) {
    std::vector<TTypedArgument> arguments;
    const wchar_t* p = line;
    TTypedArgument program;
    if (*p == L'"') {
        for (++p; *p && *p != L'"'; ++p) program.text += *p;
        if (*p) ++p;
    } else {
        for (; *p && !is_blank(*p); ++p) program.text += *p;
    }
    arguments.push_back(program);
    for (;;) {
        while (is_blank(*p)) ++p;
        if (!*p) break;
        TTypedArgument argument;
        bool in_quotes = false;
        while (*p && (in_quotes || !is_blank(*p))) {
            if (*p == L'\\') {
                size_t run = 0;
                for (; *p == L'\\'; ++p) ++run;
                if (*p != L'"') {
                    argument.text.append(run, L'\\');
                    continue;
                }
                bool ends = !p[1] || is_blank(p[1]);
                if (run % 2 == 1 && ends) {
                    argument.text.append(run / 2 + 1, L'\\');
                    ++p;  // the closing quote
                    in_quotes = false;
                    break;
                }
                argument.text.append(run / 2, L'\\');
                if (run % 2 == 1) {
                    argument.text += L'"';
                    ++p;
                }
                continue;
            }
            if (*p == L'"') {
                argument.quoted = true;
                if (in_quotes && p[1] == L'"') {
                    argument.text += L'"';
                    p += 2;
                } else {
                    in_quotes = !in_quotes;
                    ++p;
                }
                continue;
            }
            if (!in_quotes && (*p == L'*' || *p == L'?')) argument.wildcards = true;
            argument.text += *p++;
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

// The files that the pattern `typed` names, as the Windows C runtime expands
// an argument of a program that asks for it: the wildcards * and ? in its
// last part, the part before kept as typed; in the order of their names
// (whatever the file system lists first), without "." and "..". Nothing when
// nothing matches or a wildcard stands in a folder's name.
std::vector<std::wstring> expand_wildcards(const std::wstring& typed) {
    size_t name = typed.find_last_of(L"\\/:");
    name = name == std::wstring::npos ? 0 : name + 1;
    std::vector<std::wstring> found;
    if (typed.find_first_of(L"*?", name) == std::wstring::npos || typed.find_first_of(L"*?") < name)
        return found;
    WIN32_FIND_DATAW entry;
    HANDLE search =
        FindFirstFileExW(typed.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) return found;
    do {
        std::wstring file = entry.cFileName;
        if (file != L"." && file != L"..") found.push_back(typed.substr(0, name) + file);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    std::sort(found.begin(), found.end(), [](const std::wstring& a, const std::wstring& b) {
        int order = CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                         static_cast<int>(b.size()), TRUE);
        return order == CSTR_EQUAL ? a < b : order == CSTR_LESS_THAN;
    });
    return found;
}

}  // namespace

TArguments os_arguments(int, char**) {
    TArguments arguments;
    std::vector<TTypedArgument> typed = split_command_line(GetCommandLineW());
    for (size_t i = 0; i < typed.size(); ++i) {
        const TTypedArgument& argument = typed[i];
        // "/?" asks for the usage, as "-h" does.
        if (i > 0 && argument.text == L"/?" && !argument.quoted) {
            arguments.text.push_back("-h");
            continue;
        }
        std::vector<std::wstring> files;
        if (i > 0 && argument.wildcards) files = expand_wildcards(argument.text);
        if (files.empty()) files.push_back(argument.text);
        for (const std::wstring& file : files)
            arguments.text.push_back(utf8(file.data(), file.size()));
    }
    for (std::string& argument : arguments.text) arguments.pointers.push_back(argument.data());
    arguments.pointers.push_back(nullptr);
    return arguments;
}

void os_prepare_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        // A stream that is closed (or that a program without a console
        // never had) is opened on NUL, in the mode that makes its use fail,
        // so that no file of the run takes its number.
        intptr_t handle = _get_osfhandle(fd);
        if (handle == -1 || handle == -2) {
            THandle nul(CreateFileW(L"NUL", fd == 0 ? GENERIC_WRITE : GENERIC_READ, SHARE_ALL,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
            int null_fd = nul.valid() ? descriptor_of(nul, fd == 0 ? _O_WRONLY : _O_RDONLY).fd : -1;
            if (null_fd >= 0 && null_fd != fd) {
                _dup2(null_fd, fd);
                _close(null_fd);
            }
        }
        _setmode(fd, _O_BINARY);
    }
}

const char* os_error_text(int error) {
    if (error == EBUSY) return "The file is in use by another program";
    return strerror(error);
}

// ---- Text for a console ------------------------------------------------------------------

// What os_console_text set up: standard output and standard error, where
// they are a console, lead into one pipe, whose bytes a thread of its own
// hands to the console in whole UTF-8 characters as UTF-16. One pipe for
// both keeps their order as written.
struct TConsoleForward {
    HANDLE console = INVALID_HANDLE_VALUE;      // the console, a handle of our own
    HANDLE read = INVALID_HANDLE_VALUE;         // the pipe's end the thread reads
    bool forwarded[3] = {false, false, false};  // which of the descriptors 1 and 2 lead to it
    std::thread reader;
};

namespace {

// The length of the start of `bytes` that ends with a whole UTF-8
// character: a character cut at the end waits for its other bytes.
size_t whole_characters(const std::string& bytes) {
    size_t n = bytes.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        unsigned char c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return length > back ? n - back : n;
    }
    return n;
}

// Writes the UTF-8 text `bytes` to the console as UTF-16 (bytes that are no
// UTF-8 show as U+FFFD), in pieces that the oldest consoles take and that
// split no surrogate pair. A console that refuses it gets the rest no more.
void write_console(HANDLE console, std::string_view bytes) {
    std::wstring text = wide(bytes);
    constexpr size_t PIECE = 8192;
    for (size_t at = 0; at < text.size();) {
        size_t length = std::min(PIECE, text.size() - at);
        if (at + length < text.size() && text[at + length - 1] >= 0xD800 &&
            text[at + length - 1] <= 0xDBFF)
            --length;
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data() + at, static_cast<DWORD>(length), &written,
                           nullptr) ||
            written == 0)
            return;
        at += written;
    }
}

// The thread's work: the pipe's bytes to the console until every writer has
// closed it.
void forward_to_console(HANDLE read, HANDLE console) {
    std::vector<char> buffer(1 << 16);
    std::string pending;
    DWORD got = 0;
    while (ReadFile(read, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) &&
           got > 0) {
        pending.append(buffer.data(), got);
        size_t whole = whole_characters(pending);
        write_console(console, std::string_view(pending).substr(0, whole));
        pending.erase(0, whole);
    }
    write_console(console, pending);
}

// Whether `h` is a console (NUL, another character device, is not).
bool is_console(HANDLE h) {
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && h != nullptr && GetFileType(h) == FILE_TYPE_CHAR &&
           GetConsoleMode(h, &mode);
}

}  // namespace

TConsoleText os_console_text() {
    bool out = is_console(handle_of(1)), err = is_console(handle_of(2));
    if (!out && !err) return TConsoleText();
    TConsoleText forward(new TConsoleForward);
    HANDLE self = GetCurrentProcess();
    HANDLE write = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(self, handle_of(out ? 1 : 2), self, &forward->console, 0, FALSE,
                         DUPLICATE_SAME_ACCESS) ||
        !CreatePipe(&forward->read, &write, nullptr, 1 << 16))
        return TConsoleText();  // the streams stay as they are
    THandle write_end(write);
    int write_fd = descriptor_of(write_end, _O_WRONLY).fd;
    if (write_fd < 0) return TConsoleText();
    try {
        forward->reader = std::thread(forward_to_console, forward->read, forward->console);
    } catch (const std::exception&) {
        _close(write_fd);
        return TConsoleText();
    }
    fflush(stdout);
    fflush(stderr);
    for (int fd : {1, 2}) {
        if (!(fd == 1 ? out : err) || _dup2(write_fd, fd) != 0) continue;
        _setmode(fd, _O_BINARY);
        forward->forwarded[fd] = true;
    }
    _close(write_fd);
    return forward;
}

void TConsoleEnd::operator()(TConsoleForward* forward) const {
    fflush(stdout);
    fflush(stderr);
    // The descriptors lead to NUL from here on, which closes the pipe's
    // last writing ends: the thread then writes what is left and ends.
    for (int fd : {1, 2}) {
        if (!forward->forwarded[fd]) continue;
        int null_fd = os_open_null().fd;
        if (null_fd < 0 || _dup2(null_fd, fd) != 0) _close(fd);
        if (null_fd >= 0) _close(null_fd);
    }
    if (forward->reader.joinable()) forward->reader.join();
    if (forward->read != INVALID_HANDLE_VALUE) CloseHandle(forward->read);
    if (forward->console != INVALID_HANDLE_VALUE) CloseHandle(forward->console);
    delete forward;
}

// ---- Paths -------------------------------------------------------------------------------

bool os_is_separator(char c) { return c == '/' || c == '\\'; }

const char* os_separators() { return "/\\"; }

size_t os_root_length(std::string_view path) {
    if (path.size() >= 2 && os_is_separator(path[0]) && os_is_separator(path[1])) {
        // "\\server\share\": the server's name and the share's.
        size_t at = 2;
        for (int part = 0; part < 2 && at < path.size(); ++part) {
            while (at < path.size() && !os_is_separator(path[at])) ++at;
            if (at < path.size()) ++at;
        }
        return at;
    }
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
        return path.size() >= 3 && os_is_separator(path[2]) ? 3 : 2;
    return !path.empty() && os_is_separator(path[0]) ? 1 : 0;
}

bool os_same_name(const std::string& a, const std::string& b) {
    std::wstring wa = wide(a), wb = wide(b);
    return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                                static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

TOsPath os_canonical_path(const std::string& path) {
    THandle h(open_for_status(path, false));
    if (!h.valid()) return TOsPath{std::string(), last_error().error};
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        DWORD length = GetFinalPathNameByHandleW(h.h, name.data(), static_cast<DWORD>(name.size()),
                                                 FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (length == 0) {
            // Some file systems (RAM disks, network redirectors; wine for a
            // path beyond MAX_PATH) give no final path: the full path of the
            // name, its links unresolved, stands for it.
            std::wstring typed = wide(path);
            DWORD size = GetFullPathNameW(typed.c_str(), 0, nullptr, nullptr);
            if (size == 0) return TOsPath{std::string(), last_error().error};
            name.assign(size, L'\0');
            length = GetFullPathNameW(typed.c_str(), size, name.data(), nullptr);
            if (length == 0 || length >= size) return TOsPath{std::string(), last_error().error};
            name.resize(length);
            break;
        }
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(length + 1);
    }
    // "\\?\C:\dir" is "C:\dir", "\\?\UNC\server\share" is "\\server\share".
    if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0) name.replace(0, 8, L"\\\\");
    else if (name.compare(0, 4, L"\\\\?\\") == 0) name.erase(0, 4);
    return TOsPath{utf8(name.data(), name.size()), 0};
}

TOsPath os_current_directory() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return TOsPath{std::string(), last_error().error};
    std::wstring name(size, L'\0');
    DWORD length = GetCurrentDirectoryW(size, name.data());
    if (length == 0 || length >= size) return TOsPath{std::string(), last_error().error};
    return TOsPath{utf8(name.data(), length), 0};
}

// ---- File status -------------------------------------------------------------------------

TOsResult os_status(const std::string& path, TFileStatus& status) {
    return path_status(path, false, status);
}

TOsResult os_link_status(const std::string& path, TFileStatus& status) {
    return path_status(path, true, status);
}

TOsResult os_file_status(int fd, TFileStatus& status) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return TOsResult{EBADF};
    return status_of(h, false, status);
}

bool os_same_identity(const TFileStatus& a, const TFileStatus& b) {
    return a.device == b.device && a.index == b.index;
}

// ---- Names looked up from a directory -----------------------------------------------------

// The callers put the names behind the directory's path instead.
TOsOpen os_open_lookup_directory(const std::string&) { return open_failed(ENOSYS); }

TOsResult os_status_from(int, const std::string&, TFileStatus&) { return TOsResult{ENOSYS}; }

TOsOpen os_open_read_from(int, const std::string&, bool) { return open_failed(ENOSYS); }

// ---- Opening, reading and writing ----------------------------------------------------------

TOsOpen os_open_read(const std::string& path, bool) {
    THandle h(CreateFileW(wide(path).c_str(), GENERIC_READ, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return open_failed(last_error().error);
    return descriptor_of(h, _O_RDONLY);
}

TOsOpen os_create(const std::string& path, bool truncate) {
    THandle h(CreateFileW(wide(path).c_str(), WRITE_ACCESS, SHARE_ALL, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        // As on POSIX: a directory is no file to write.
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            DWORD attributes = GetFileAttributesW(wide(path).c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                return open_failed(EISDIR);
        }
        return open_failed(last_error().error);
    }
    if (truncate && GetFileType(h.h) == FILE_TYPE_DISK && !SetEndOfFile(h.h))
        return open_failed(last_error().error);
    return descriptor_of(h, _O_WRONLY);
}

TOsResult os_close(int fd) { return _close(fd) == 0 ? TOsResult{} : TOsResult{errno}; }

namespace {

// The offset `offset` as an OVERLAPPED record: a transfer at that offset.
OVERLAPPED overlapped_at(uint64_t offset) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

// Runs `step(h, done, part, moved)` (a ReadFile or WriteFile of `part`
// bytes, `done` bytes into the transfer, false on a failure, `moved` the
// bytes it moved) through transfer_all. A transfer at an offset moves the
// file position of a handle opened for synchronous transfers, as the C
// runtime's are: the position is put back.
template <typename TStep>
TOsTransfer transfer_at(int fd, size_t length, TStep step) {
    HANDLE h = handle_of(fd);
    if (h == INVALID_HANDLE_VALUE) return TOsTransfer{0, EBADF};
    LARGE_INTEGER zero = {}, position = {};
    if (!SetFilePointerEx(h, zero, &position, FILE_CURRENT))
        return TOsTransfer{0, errno_of(GetLastError())};
    TOsTransfer result = transfer_all(length, [&](uint64_t done, uint64_t left) -> int64_t {
        DWORD moved = 0;
        if (step(h, done, static_cast<DWORD>(std::min<uint64_t>(left, MOST_AT_ONCE)), moved))
            return moved;
        DWORD error = GetLastError();
        if (error == ERROR_HANDLE_EOF) return 0;  // a read at the end of the file
        errno = errno_of(error);                  // for transfer_all, which reads it at once
        return -1;
    });
    SetFilePointerEx(h, position, nullptr, FILE_BEGIN);
    return result;
}

// The part of the `left` bytes that one call of the C runtime moves.
unsigned runtime_part(uint64_t left) {
    return static_cast<unsigned>(std::min<uint64_t>(left, MOST_AT_ONCE));
}

}  // namespace

TOsTransfer os_read_exact_at(int fd, void* dst, size_t length, uint64_t offset) {
    unsigned char* bytes = static_cast<unsigned char*>(dst);
    return transfer_at(fd, length, [&](HANDLE h, uint64_t done, DWORD part, DWORD& moved) {
        OVERLAPPED at = overlapped_at(offset + done);
        return ReadFile(h, bytes + done, part, &moved, &at) != 0;
    });
}

TOsTransfer os_read_exact(int fd, void* dst, size_t length) {
    unsigned char* bytes = static_cast<unsigned char*>(dst);
    return transfer_all(length, [&](uint64_t done, uint64_t left) {
        return _read(fd, bytes + done, runtime_part(left));
    });
}

TOsResult os_write_all(int fd, const void* data, size_t length) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    return written_all(transfer_all(length,
                                    [&](uint64_t done, uint64_t left) {
                                        return _write(fd, bytes + done, runtime_part(left));
                                    }),
                       length);
}

TOsResult os_write_all_at(int fd, const void* data, size_t length, uint64_t offset) {
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    return written_all(transfer_at(fd, length,
                                   [&](HANDLE h, uint64_t done, DWORD part, DWORD& moved) {
                                       OVERLAPPED at = overlapped_at(offset + done);
                                       return WriteFile(h, bytes + done, part, &moved, &at) != 0;
                                   }),
                       length);
}

TOsResult os_truncate(int fd) {
    FILE_END_OF_FILE_INFO end = {};
    return outcome(SetFileInformationByHandle(handle_of(fd), FileEndOfFileInfo, &end, sizeof end));
}

TOsTransfer os_copy_file_range(int, uint64_t, int, uint64_t) {
    return TOsTransfer{0, ENOSYS};  // the copy goes through the caller's buffer
}

TOsOpen os_duplicate(int fd) {
    // The lowest free number, which is above 2 while the standard streams are open.
    int copy = _dup(fd);
    return TOsOpen{copy, copy < 0 ? errno : 0};
}

TOsOpen os_open_null() {
    THandle h(CreateFileW(L"NUL", WRITE_ACCESS, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!h.valid()) return open_failed(last_error().error);
    return descriptor_of(h, _O_WRONLY);
}

TOsResult os_replace_descriptor(int from, int to) {
    return _dup2(from, to) == 0 ? TOsResult{} : TOsResult{errno};
}

bool os_is_terminal(int fd) {
    HANDLE h = handle_of(fd);
    if (is_console(h)) return true;
    // Standard output or error that os_console_text forwards: a pipe in the
    // C runtime's place, while the process's own handle is still the
    // console, which it never is otherwise.
    return (fd == 1 || fd == 2) && h != INVALID_HANDLE_VALUE && GetFileType(h) == FILE_TYPE_PIPE &&
           is_console(GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
}

// ---- Durability --------------------------------------------------------------------------

TOsResult os_sync_file(int fd) { return outcome(FlushFileBuffers(handle_of(fd))); }

void os_start_writeback(int, uint64_t, uint64_t) {}

TOsOpen os_open_directory(const std::string& path) {
    THandle h(open_for_status(path, false));
    if (!h.valid()) return open_failed(last_error().error);
    TFileStatus status;
    TOsResult statused = status_of(h.h, false, status);
    if (!statused.ok()) return open_failed(statused.error);
    if (status.kind != TFileKind::directory) return open_failed(ENOTDIR);
    return descriptor_of(h, _O_RDONLY);
}

TOsResult os_sync_directory(int) { return TOsResult{}; }

// ---- Directories -------------------------------------------------------------------------

TOsResult os_make_directory(const std::string& path) {
    return outcome(CreateDirectoryW(wide(path).c_str(), nullptr));
}

TOsListing os_list_directory(const std::string& path, TFileStatus& status,
                             std::vector<TDirectoryEntry>& entries) {
    TOsResult statused = os_status(path, status);
    if (!statused.ok()) return TOsListing{false, statused.error};
    if (status.kind != TFileKind::directory) return TOsListing{false, ENOTDIR};
    std::string pattern = path;
    if (!pattern.empty() && !os_is_separator(pattern.back())) pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(wide(pattern).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return TOsListing{true, 0};  // an empty root directory
        return TOsListing{false, errno_of(error)};
    }
    TOsListing result{true, 0};
    do {
        std::string name = utf8(found.cFileName, wcslen(found.cFileName));
        if (name == "." || name == "..") continue;
        TDirectoryEntry entry;
        entry.name = std::move(name);
        DWORD attributes = found.dwFileAttributes;
        // dwReserved0: the reparse point's tag.
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link_tag(found.dwReserved0))
            entry.kind = TFileKind::symlink;
        else if (attributes & FILE_ATTRIBUTE_DIRECTORY) entry.kind = TFileKind::directory;
        else entry.kind = TFileKind::regular;
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    DWORD error = GetLastError();
    if (error != ERROR_NO_MORE_FILES) result.error = errno_of(error);
    FindClose(search);
    return result;
}

// ---- Replacing a file in one step ----------------------------------------------------------

TOsOpen os_create_unnamed(const std::string&) {
    return open_failed(EOPNOTSUPP);  // Windows has no unnamed files
}

TOsResult os_link_unnamed(int, const std::string&) { return TOsResult{EOPNOTSUPP}; }

namespace {

// Creates a new file of a name that is free: the "XXXXXX" that ends `name`
// is replaced by letters and digits drawn anew until CreateFileW can create
// the file (CREATE_NEW), with the access `access` and the attributes and
// flags `flags`; `file` receives its handle.
TOsResult create_unique(std::string& name, DWORD access, DWORD flags, THandle& file) {
    size_t unique = name.size() >= 6 ? name.size() - 6 : 0;
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uint64_t seed =
        static_cast<uint64_t>(counter.QuadPart) ^ (uint64_t{GetCurrentProcessId()} << 32);
    constexpr const char* DIGITS = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        seed = seed * 6364136223846793005u + 1442695040888963407u;
        uint64_t bits = seed >> 16;
        for (size_t i = unique; i < name.size(); ++i, bits /= 36) name[i] = DIGITS[bits % 36];
        file.h =
            CreateFileW(wide(name).c_str(), access, SHARE_ALL, nullptr, CREATE_NEW, flags, nullptr);
        if (file.valid()) return TOsResult{};
        DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS)
            return TOsResult{errno_of(error)};
    }
    return TOsResult{EEXIST};
}

}  // namespace

TOsOpen os_create_temporary(std::string& name) {
    THandle h(INVALID_HANDLE_VALUE);
    TOsResult created = create_unique(name, WRITE_ACCESS | DELETE, FILE_ATTRIBUTE_NORMAL, h);
    if (!created.ok()) return open_failed(created.error);
    // Deleted when its handle closes, unless os_close_temporary keeps it: a
    // run that is killed leaves nothing behind.
    FILE_DISPOSITION_INFO disposition = {TRUE};
    if (!SetFileInformationByHandle(h.h, FileDispositionInfo, &disposition, sizeof disposition))
        return open_failed(last_error().error);
    return descriptor_of(h, _O_WRONLY);
}

TOsOpen os_create_scratch(const std::string& directory) {
    std::string name = directory;
    if (name.empty() || !os_is_separator(name.back())) name += '\\';
    name += ".halvorn-pack-sound.XXXXXX";
    // FILE_FLAG_DELETE_ON_CLOSE: the system deletes the file when its last
    // handle closes, however the process ends; FILE_ATTRIBUTE_TEMPORARY
    // keeps its bytes in memory while there is room.
    THandle h(INVALID_HANDLE_VALUE);
    TOsResult created = create_unique(
        name, GENERIC_READ | GENERIC_WRITE,
        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, h);
    if (!created.ok()) return open_failed(created.error);
    return descriptor_of(h, _O_RDWR);
}

TOsResult os_close_temporary(int fd) {
    FILE_DISPOSITION_INFO disposition = {FALSE};
    TOsResult kept = outcome(SetFileInformationByHandle(handle_of(fd), FileDispositionInfo,
                                                        &disposition, sizeof disposition));
    TOsResult closed = os_close(fd);
    return kept.ok() ? closed : kept;
}

namespace {

// Moves `source` to `target`. A virus scanner or the search indexer may hold
// a file open for a moment after it is written, which makes the move fail
// as if it were refused: it is tried again for up to half a second.
// Whether another program holds the file `name` open so that it may not be
// renamed or deleted (a sharing violation on opening it for deletion).
bool held_open(const std::wstring& name) {
    THandle h(CreateFileW(name.c_str(), DELETE, SHARE_ALL, nullptr, OPEN_EXISTING,
                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return !h.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

bool move_file(const std::wstring& source, const std::wstring& target, DWORD flags, DWORD& error) {
    for (int attempt = 0;; ++attempt) {
        if (MoveFileExW(source.c_str(), target.c_str(), flags)) return true;
        error = GetLastError();
        bool transient = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                         error == ERROR_ACCESS_DENIED;
        if (!transient || attempt == 20) return false;
        Sleep(25);
    }
}

}  // namespace

TOsResult os_rename(const std::string& from, const std::string& to, bool replace) {
    std::wstring source = wide(from), target = wide(to);
    DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    DWORD attributes = GetFileAttributesW(target.c_str());
    DWORD error = 0;
    // Windows replaces no read-only file; POSIX's rename does, and so does
    // this one: the attribute comes off, and back on when the rename fails.
    bool read_only =
        replace && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
        SetFileAttributesW(target.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
    if (move_file(source, target, flags, error)) return TOsResult{};
    if (read_only) SetFileAttributesW(target.c_str(), attributes);
    // A file that another program holds open without letting it be deleted
    // cannot be replaced, which Windows tells as a refusal: it is told as
    // what it is.
    if (error == ERROR_ACCESS_DENIED && (held_open(target) || held_open(source)))
        error = ERROR_SHARING_VIOLATION;
    return TOsResult{errno_of(error)};
}

TOsResult os_remove(const std::string& path) {
    std::wstring name = wide(path);
    if (DeleteFileW(name.c_str())) return TOsResult{};
    DWORD error = GetLastError();
    // A read-only file (an archive given the permissions of the one it
    // replaces) is removed as on POSIX, where its directory decides.
    DWORD attributes = GetFileAttributesW(name.c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_READONLY) &&
        SetFileAttributesW(name.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY})) {
        if (DeleteFileW(name.c_str())) return TOsResult{};
        error = GetLastError();
        SetFileAttributesW(name.c_str(), attributes);
    }
    return TOsResult{errno_of(error)};
}

TOsResult os_set_mode(int fd, unsigned mode) {
    HANDLE h = handle_of(fd);
    FILE_BASIC_INFO info;
    if (!GetFileInformationByHandleEx(h, FileBasicInfo, &info, sizeof info)) return last_error();
    DWORD attributes = info.FileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
    if ((mode & 0222) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
    if (attributes == info.FileAttributes) return TOsResult{};
    info.FileAttributes = attributes;
    return outcome(SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info));
}

// ---- Memory ------------------------------------------------------------------------------

bool os_memory_limited() {
    // The job object the process runs in, if any (a null handle asks for
    // the caller's own); outside a job the query fails and nothing limits
    // the memory but the machine.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits, nullptr))
        return false;
    DWORD flags = limits.BasicLimitInformation.LimitFlags;
    return (flags & (JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_JOB_MEMORY)) != 0;
}

// ---- Processors --------------------------------------------------------------------------

unsigned os_usable_processors() { return std::max(1u, std::thread::hardware_concurrency()); }

// ---- Time --------------------------------------------------------------------------------

std::string os_date() {
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    struct tm t;
    if (localtime_s(&t, &now) != 0 || t.tm_wday < 0 || t.tm_wday > 6 || t.tm_mon < 0 ||
        t.tm_mon > 11)
        return "\n";
    // As ctime writes it.
    char date[64];
    snprintf(date, sizeof date, "%s %s %2d %02d:%02d:%02d %d\n", DAYS[t.tm_wday], MONTHS[t.tm_mon],
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return date;
}
